"""The results database: simulated alphas kept in one SQLite file.

One file past 600 lines: the schema, its migrations, the row encoding and the Parquet copy follow one layout.

A result is keyed by (fingerprint, settings_key, panel_fingerprint): the same alpha in any spelling,
simulated with the same settings on the same panel, is computed once. The whole-period statistics
are columns of ``results`` and the per-year ones rows of ``yearly``, so that both can be queried with
plain SQL. The daily PnL is a float64 little-endian blob; its dates are kept once per distinct date
vector of a panel in ``date_sets`` (every alpha simulated on a panel with the same settings shares
them), so a result row carries only its values.

Several processes may write one file at once: each batch is one ``BEGIN IMMEDIATE`` transaction,
retried while another writer holds the lock, and a key already present is left as it is (the first
writer wins). WAL mode lets readers go on while a writer works, and a process killed in the middle of
a batch leaves every earlier, committed batch in place and nothing of its own.

SQLite has no NaN: a NaN statistic is stored as NULL (so ``WHERE sharpe > 1`` skips it) and read back
as NaN.
"""

from __future__ import annotations

import hashlib
import os
import re
import sqlite3
import time
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any

from ._statistics import STATISTICS

if TYPE_CHECKING:
    import numpy

__all__ = ["STATISTICS", "SCHEMA_VERSION", "Store", "StoredResult"]

_INTEGER_STATISTICS = frozenset({"days"})  # the one statistic stored as an integer

PNL_ROW_GROUP = 256  # results per row group of pnl.parquet
_FINGERPRINT = re.compile(r"[0-9a-f]{32}")
_SQLITE_BUSY = 5
_SQLITE_LOCKED = 6


@dataclass(frozen=True)
class StoredResult:
    """One simulated alpha as the store keeps it; the arrays read back are read-only."""

    fingerprint: str  # 32 hex digits: the normal form's fingerprint
    settings_key: str  # opaque to the store
    panel_fingerprint: str  # opaque to the store
    canonical_text: str  # the normal form's text
    first_text: str  # the first spelling stored
    stats: dict[str, float | int | None]  # the whole-period statistics, keys from STATISTICS
    yearly: list[dict[str, float | int | None]]  # per calendar year: "year" and the same keys
    dates: numpy.ndarray  # int64 days since 1970-01-01, strictly increasing
    pnl: numpy.ndarray  # float64, one per date; NaN where the date is no day of the simulation

    @property
    def key(self) -> tuple[str, str, str]:
        return (self.fingerprint, self.settings_key, self.panel_fingerprint)


# Schema: a list of forward migrations, MIGRATIONS[n] taking version n to n + 1. A released step is
# never edited; a change is a new step.

_STAT_COLUMNS_SQL = ",\n".join(
    f"    {name} {'INTEGER' if name in _INTEGER_STATISTICS else 'REAL'}" for name in STATISTICS
)


def _create_version_1(db: sqlite3.Connection) -> None:
    db.execute("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)")
    db.execute(
        """CREATE TABLE date_sets (
    id INTEGER PRIMARY KEY,
    panel_fingerprint TEXT NOT NULL,
    digest BLOB NOT NULL,       -- BLAKE2b-128 of the dates blob
    count INTEGER NOT NULL,
    dates BLOB NOT NULL,        -- int64 little-endian days since 1970-01-01
    UNIQUE (panel_fingerprint, digest)
)"""
    )
    # The PnL blob comes last: a query of the statistics then never reads its overflow pages.
    db.execute(
        f"""CREATE TABLE results (
    id INTEGER PRIMARY KEY,
    fingerprint TEXT NOT NULL,
    settings_key TEXT NOT NULL,
    panel_fingerprint TEXT NOT NULL,
    canonical_text TEXT NOT NULL,
    first_text TEXT NOT NULL,
{_STAT_COLUMNS_SQL},
    date_set INTEGER NOT NULL REFERENCES date_sets (id),
    pnl BLOB NOT NULL,          -- float64 little-endian, one per date of the date set
    UNIQUE (fingerprint, settings_key, panel_fingerprint)
)"""
    )
    db.execute(
        f"""CREATE TABLE yearly (
    result INTEGER NOT NULL REFERENCES results (id) ON DELETE CASCADE,
    year INTEGER NOT NULL,
{_STAT_COLUMNS_SQL},
    PRIMARY KEY (result, year)
) WITHOUT ROWID"""
    )


def _index_by_panel(db: sqlite3.Connection) -> None:
    # The pool of a panel and settings, and "the best alphas on this panel", without a full scan:
    # the key's own index starts with the fingerprint.
    db.execute("CREATE INDEX results_by_panel ON results (panel_fingerprint, settings_key, sharpe)")


MIGRATIONS: list[Callable[[sqlite3.Connection], None]] = [_create_version_1, _index_by_panel]
SCHEMA_VERSION = len(MIGRATIONS)


class Store:
    """A results database in one SQLite file, created (or brought to the current schema) on open.

    One Store object belongs to one thread; each process opens its own.
    """

    def __init__(self, path: str | os.PathLike[str], *, timeout: float = 60.0) -> None:
        self.path = Path(path)
        self._timeout = float(timeout)
        self._date_sets: dict[int, numpy.ndarray] = {}
        # isolation_level=None: transactions are begun and ended here, never implicitly.
        self._db = sqlite3.connect(self.path, timeout=self._timeout, isolation_level=None)
        try:
            # A daily PnL of ten years is 20 KB: larger pages hold it in fewer overflow pages, and a
            # mapped file spares a copy per page when the pool reads them all. The page size takes
            # effect only in a new file.
            self._db.execute("PRAGMA page_size=16384")
            self._db.execute("PRAGMA mmap_size=1073741824")
            self._retry(lambda: self._db.execute("PRAGMA journal_mode=WAL").fetchone())
            self._db.execute("PRAGMA synchronous=NORMAL")  # durable across a killed process in WAL mode
            self._db.execute("PRAGMA foreign_keys=ON")
            self._write(self._migrate)
        except BaseException:
            self._db.close()
            raise

    def __enter__(self) -> Store:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        self._db.close()

    def __len__(self) -> int:
        return int(self._db.execute("SELECT count(*) FROM results").fetchone()[0])

    @property
    def connection(self) -> sqlite3.Connection:
        """The connection, for queries of the statistics in SQL."""
        return self._db

    # -- writing

    def put_many(self, results: Iterable[StoredResult]) -> int:
        """Stores the results in one transaction; returns how many keys were new.

        A key already stored, or met earlier in the same call, is left as it is.
        """
        rows = [_encode(result) for result in results]
        if not rows:
            return 0

        def insert(db: sqlite3.Connection) -> int:
            date_set_ids: dict[tuple[str, bytes], int] = {}
            new = 0
            for row in rows:
                ds_key = (row.panel_fingerprint, row.digest)
                ds_id = date_set_ids.get(ds_key)
                if ds_id is None:
                    ds_id = _date_set_id(db, row)
                    date_set_ids[ds_key] = ds_id
                cursor = db.execute(_INSERT_RESULT, (*row.result, ds_id, row.pnl))
                if cursor.rowcount == 1:
                    new += 1
                    result_id = cursor.lastrowid
                    db.executemany(_INSERT_YEARLY, [(result_id, *year) for year in row.yearly])
            return new

        return int(self._write(insert))

    # -- reading

    def get_many(self, keys: Iterable[tuple[str, str, str]]) -> dict[tuple[str, str, str], StoredResult]:
        """The stored results among the keys; a key not stored is absent from the answer."""
        wanted = list(dict.fromkeys(tuple(key) for key in keys))
        found: dict[tuple[str, str, str], StoredResult] = {}
        if not wanted:
            return found
        import numpy as np

        with self._read():
            for start in range(0, len(wanted), 300):  # 3 parameters a key, under any SQLite's limit
                chunk = wanted[start : start + 300]
                values = ",".join(["(?,?,?)"] * len(chunk))
                params = [part for key in chunk for part in key]
                rows = self._db.execute(
                    f"SELECT {_RESULT_SELECT} FROM results "
                    f"WHERE (fingerprint, settings_key, panel_fingerprint) IN (VALUES {values})",
                    params,
                ).fetchall()
                if not rows:
                    continue
                ids = [row[0] for row in rows]
                yearly: dict[int, list[dict[str, float | int | None]]] = {i: [] for i in ids}
                marks = ",".join("?" * len(ids))
                for year_row in self._db.execute(
                    f"SELECT result, year, {_STAT_LIST} FROM yearly WHERE result IN ({marks}) "
                    "ORDER BY result, year",
                    ids,
                ):
                    entry: dict[str, float | int | None] = {"year": year_row[1]}
                    entry.update(_decode_stats(year_row[2:]))
                    yearly[year_row[0]].append(entry)
                for row in rows:
                    result_id, fingerprint, settings_key, panel, canonical, first = row[:6]
                    stats = _decode_stats(row[6 : 6 + len(STATISTICS)])
                    date_set, blob = row[6 + len(STATISTICS) :]
                    found[(fingerprint, settings_key, panel)] = StoredResult(
                        fingerprint=fingerprint,
                        settings_key=settings_key,
                        panel_fingerprint=panel,
                        canonical_text=canonical,
                        first_text=first,
                        stats=stats,
                        yearly=yearly[result_id],
                        dates=self._dates(date_set),
                        pnl=np.frombuffer(blob, dtype="<f8"),
                    )
        return found

    def pool(
        self,
        *,
        panel_fingerprint: str | None = None,
        settings_key: str | None = None,
        exclude: Iterable[str] = (),
    ) -> tuple[numpy.ndarray, numpy.ndarray, list[str]]:
        """The stored PnLs side by side, for the correlation gate.

        Returns (dates, pnl, fingerprints): the sorted union of the series' dates (int64), a
        (len(dates), K) float64 matrix with NaN where a series has no value for a date, and the
        fingerprint of each column, in the order the results were stored. Results whose fingerprint
        is in ``exclude`` are left out. Without a panel or settings filter a fingerprint may appear
        once per panel and settings.
        """
        import numpy as np

        where, params = [], []
        if panel_fingerprint is not None:
            where.append("panel_fingerprint = ?")
            params.append(panel_fingerprint)
        if settings_key is not None:
            where.append("settings_key = ?")
            params.append(settings_key)
        condition = (" WHERE " + " AND ".join(where)) if where else ""
        excluded = set(exclude)
        with self._read():
            # The columns first, without the blobs, in the order stored; then the blobs, each copied
            # to its column as it comes and dropped, so the pool never sits in memory twice.
            # (Sorting the blobs in SQL would copy them all into a temporary table.)
            listed = self._db.execute(f"SELECT id, fingerprint, date_set FROM results{condition}", params)
            chosen = sorted(row for row in listed if row[1] not in excluded)
            fingerprints = [row[1] for row in chosen]
            if not chosen:
                return np.empty(0, dtype=np.int64), np.empty((0, 0), dtype=np.float64), fingerprints
            date_sets = {ds: self._dates(ds) for ds in {row[2] for row in chosen}}
            positions: dict[int, numpy.ndarray | None]
            if len(date_sets) == 1:
                dates = next(iter(date_sets.values()))
                positions = {ds: None for ds in date_sets}
                pnl = np.empty((len(dates), len(chosen)), dtype=np.float64, order="F")
            else:
                dates = np.unique(np.concatenate(list(date_sets.values())))
                positions = {ds: np.searchsorted(dates, d) for ds, d in date_sets.items()}
                pnl = np.full((len(dates), len(chosen)), np.nan, dtype=np.float64, order="F")
            column = {row[0]: (k, positions[row[2]]) for k, row in enumerate(chosen)}
            # Column-major: each series is one contiguous copy of its blob.
            for result_id, blob in self._db.execute(f"SELECT id, pnl FROM results{condition}", params):
                place = column.get(result_id)
                if place is None:
                    continue
                k, rows = place
                if rows is None:
                    pnl[:, k] = np.frombuffer(blob, dtype="<f8")
                else:
                    pnl[rows, k] = np.frombuffer(blob, dtype="<f8")
        return dates.copy(), pnl, fingerprints

    # -- Parquet

    def export_parquet(self, directory: str | os.PathLike[str]) -> None:
        """Writes results.parquet, yearly.parquet and pnl.parquet (long: one row per result and date)."""
        import numpy as np

        pa, pq = _pyarrow()
        out = Path(directory)
        out.mkdir(parents=True, exist_ok=True)
        key_fields = [pa.field(name, pa.string(), nullable=False) for name in _KEY]
        stat_fields = [
            pa.field(name, pa.int64() if name in _INTEGER_STATISTICS else pa.float64()) for name in STATISTICS
        ]
        with self._read():
            results = self._db.execute(
                f"SELECT {', '.join(_KEY)}, canonical_text, first_text, {_STAT_LIST} FROM results ORDER BY id"
            ).fetchall()
            columns = list(zip(*results)) if results else [()] * (5 + len(STATISTICS))
            schema = pa.schema(
                key_fields
                + [pa.field("canonical_text", pa.string(), False), pa.field("first_text", pa.string(), False)]
                + stat_fields
            )
            pq.write_table(pa.table([list(c) for c in columns], schema=schema), out / "results.parquet")

            yearly = self._db.execute(
                f"SELECT {', '.join('r.' + k for k in _KEY)}, y.year, "
                f"{', '.join('y.' + s for s in STATISTICS)} FROM yearly y JOIN results r ON r.id = y.result "
                "ORDER BY r.id, y.year"
            ).fetchall()
            columns = list(zip(*yearly)) if yearly else [()] * (4 + len(STATISTICS))
            schema = pa.schema(key_fields + [pa.field("year", pa.int64(), False)] + stat_fields)
            pq.write_table(pa.table([list(c) for c in columns], schema=schema), out / "yearly.parquet")

            # The long PnL table is written a row group of PNL_ROW_GROUP results at a time, so that a
            # large store never sits in memory whole; the keys are dictionary-encoded in each group.
            key_type = pa.dictionary(pa.int32(), pa.string())
            schema = pa.schema(
                [pa.field(name, key_type, nullable=False) for name in _KEY]
                + [pa.field("date", pa.date32(), False), pa.field("pnl", pa.float64())]
            )
            cursor = self._db.execute(f"SELECT {', '.join(_KEY)}, date_set, pnl FROM results ORDER BY id")
            with pq.ParquetWriter(out / "pnl.parquet", schema) as writer:
                while batch := cursor.fetchmany(PNL_ROW_GROUP):
                    date_arrays = [self._dates(row[3]) for row in batch]
                    lengths = np.array([len(d) for d in date_arrays])
                    owner = pa.array(np.repeat(np.arange(len(batch), dtype=np.int32), lengths))
                    keys = [
                        pa.DictionaryArray.from_arrays(owner, pa.array([row[i] for row in batch], pa.string()))
                        for i in range(len(_KEY))
                    ]
                    days = np.concatenate(date_arrays).astype(np.int32)
                    values = np.concatenate([np.frombuffer(row[4], dtype="<f8") for row in batch])
                    date_column = pa.array(days, pa.int32()).cast(pa.date32())
                    writer.write_table(pa.table([*keys, date_column, pa.array(values)], schema=schema))

    @classmethod
    def import_parquet(
        cls, directory: str | os.PathLike[str], path: str | os.PathLike[str], *, timeout: float = 60.0
    ) -> Store:
        """Opens (or creates) the store at ``path`` and adds the results exported to ``directory``."""
        import numpy as np

        pa, pq = _pyarrow()
        source = Path(directory)
        results = pq.read_table(source / "results.parquet").to_pylist()
        yearly: dict[tuple[str, str, str], list[dict[str, Any]]] = {}
        for row in pq.read_table(source / "yearly.parquet").to_pylist():
            yearly.setdefault(_key_of(row), []).append({k: v for k, v in row.items() if k not in _KEY})

        series: dict[tuple[str, str, str], tuple[numpy.ndarray, numpy.ndarray]] = {}
        # Each row group may carry its own dictionary of keys: one for all, then one code per key.
        table = pq.read_table(source / "pnl.parquet", columns=[*_KEY, "date", "pnl"]).unify_dictionaries()
        if table.num_rows:
            codes, labels = [], []
            for name in _KEY:
                encoded = table.column(name).combine_chunks()
                if not pa.types.is_dictionary(encoded.type):
                    encoded = encoded.dictionary_encode()
                codes.append(encoded.indices.to_numpy(zero_copy_only=False))
                labels.append(encoded.dictionary.to_pylist())
            days = table.column("date").combine_chunks().cast(pa.int32()).to_numpy(zero_copy_only=False)
            days = days.astype(np.int64)
            values = table.column("pnl").combine_chunks().to_numpy(zero_copy_only=False).astype(np.float64)
            order = np.lexsort((days, codes[2], codes[1], codes[0]))
            stacked = np.stack(codes)[:, order]
            starts = np.flatnonzero(np.any(stacked[:, 1:] != stacked[:, :-1], axis=0)) + 1
            bounds = np.concatenate(([0], starts, [len(order)]))
            for lo, hi in zip(bounds[:-1], bounds[1:]):
                fingerprint, settings_key, panel = (labels[j][stacked[j, lo]] for j in range(3))
                series[(fingerprint, settings_key, panel)] = (days[order[lo:hi]], values[order[lo:hi]])

        store = cls(path, timeout=timeout)
        try:
            batch: list[StoredResult] = []
            for row in results:
                key = _key_of(row)
                dates, pnl = series.get(key, (np.empty(0, np.int64), np.empty(0, np.float64)))
                batch.append(
                    StoredResult(
                        fingerprint=row["fingerprint"],
                        settings_key=row["settings_key"],
                        panel_fingerprint=row["panel_fingerprint"],
                        canonical_text=row["canonical_text"],
                        first_text=row["first_text"],
                        stats={name: row[name] for name in STATISTICS},
                        yearly=yearly.get(key, []),
                        dates=dates,
                        pnl=pnl,
                    )
                )
                if len(batch) == 500:
                    store.put_many(batch)
                    batch = []
            store.put_many(batch)
        except BaseException:
            store.close()
            raise
        return store

    # -- transactions

    def _migrate(self, db: sqlite3.Connection) -> None:
        has_meta = db.execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'meta'").fetchone()
        version = 0
        if has_meta:
            row = db.execute("SELECT value FROM meta WHERE key = 'schema_version'").fetchone()
            version = int(row[0]) if row else 0
        if version > SCHEMA_VERSION:
            raise RuntimeError(
                f"{self.path}: the store's schema is version {version}, newer than this zephlar's "
                f"{SCHEMA_VERSION}; upgrade zephlar to open it"
            )
        for step in MIGRATIONS[version:]:
            step(db)
        if version < SCHEMA_VERSION:
            db.execute("INSERT OR REPLACE INTO meta VALUES ('schema_version', ?)", (str(SCHEMA_VERSION),))

    def _write(self, body: Callable[[sqlite3.Connection], Any]) -> Any:
        def transaction() -> Any:
            self._db.execute("BEGIN IMMEDIATE")
            try:
                answer = body(self._db)
                self._db.execute("COMMIT")
            except BaseException:
                if self._db.in_transaction:
                    self._db.execute("ROLLBACK")
                raise
            return answer

        return self._retry(transaction)

    def _retry(self, attempt: Callable[[], Any]) -> Any:
        # The busy timeout already waits for a lock; this covers the cases where SQLite answers
        # busy at once (a WAL being recovered, a journal mode being changed by another opener).
        deadline = time.monotonic() + self._timeout
        pause = 0.005
        while True:
            try:
                return attempt()
            except sqlite3.OperationalError as error:
                code = getattr(error, "sqlite_errorcode", 0) & 0xFF
                if code not in (_SQLITE_BUSY, _SQLITE_LOCKED) or time.monotonic() >= deadline:
                    raise
            time.sleep(pause)
            pause = min(pause * 2, 0.1)

    def _read(self) -> _ReadTransaction:
        return _ReadTransaction(self._db)

    def _dates(self, date_set: int) -> numpy.ndarray:
        dates = self._date_sets.get(date_set)
        if dates is None:
            import numpy as np

            blob = self._db.execute("SELECT dates FROM date_sets WHERE id = ?", (date_set,)).fetchone()[0]
            dates = np.frombuffer(blob, dtype="<i8").astype(np.int64, copy=False)
            self._date_sets[date_set] = dates
        return dates


class _ReadTransaction:
    """One snapshot for several SELECTs (WAL: it never blocks a writer)."""

    def __init__(self, db: sqlite3.Connection) -> None:
        self._db = db

    def __enter__(self) -> None:
        self._db.execute("BEGIN")

    def __exit__(self, *exc: object) -> None:
        if self._db.in_transaction:
            self._db.execute("COMMIT")


# -- encoding

_KEY = ("fingerprint", "settings_key", "panel_fingerprint")
_STAT_LIST = ", ".join(STATISTICS)
_RESULT_SELECT = f"id, {', '.join(_KEY)}, canonical_text, first_text, {_STAT_LIST}, date_set, pnl"
_INSERT_RESULT = (
    f"INSERT OR IGNORE INTO results ({', '.join(_KEY)}, canonical_text, first_text, {_STAT_LIST}, "
    f"date_set, pnl) VALUES ({', '.join('?' * (5 + len(STATISTICS) + 2))})"
)
_INSERT_YEARLY = (
    f"INSERT INTO yearly (result, year, {_STAT_LIST}) VALUES ({', '.join('?' * (2 + len(STATISTICS)))})"
)


@dataclass
class _Row:
    panel_fingerprint: str
    result: tuple[Any, ...]  # key, texts and statistics, in _INSERT_RESULT's order
    yearly: list[tuple[Any, ...]]  # year and statistics
    digest: bytes
    dates: bytes
    count: int
    pnl: bytes


def _encode(result: StoredResult) -> _Row:
    import numpy as np

    if not isinstance(result.fingerprint, str) or not _FINGERPRINT.fullmatch(result.fingerprint):
        raise ValueError(f"a fingerprint is 32 lowercase hex digits, not {result.fingerprint!r}")
    for name in ("settings_key", "panel_fingerprint", "canonical_text", "first_text"):
        if not isinstance(getattr(result, name), str):
            raise TypeError(f"StoredResult.{name} must be a str")
    dates = np.asarray(result.dates)
    if dates.dtype.kind == "M":
        dates = dates.astype("datetime64[D]").view(np.int64)
    elif dates.dtype.kind not in "iu":
        raise TypeError(f"dates must be integer days or datetime64, not {dates.dtype}")
    dates = dates.astype("<i8", copy=False)
    pnl = np.asarray(result.pnl, dtype="<f8")
    if dates.ndim != 1 or pnl.shape != dates.shape:
        raise ValueError(f"pnl {pnl.shape} and dates {dates.shape} must be one-dimensional and of one length")
    if np.any(np.diff(dates) <= 0):
        raise ValueError("dates must be strictly increasing")
    dates_blob = dates.tobytes()
    years = []
    seen_years = set()
    for entry in result.yearly:
        if "year" not in entry:
            raise ValueError("each yearly row needs its 'year'")
        year = int(entry["year"])  # type: ignore[arg-type]
        if year in seen_years:
            raise ValueError(f"year {year} appears twice")
        seen_years.add(year)
        years.append((year, *_encode_stats({k: v for k, v in entry.items() if k != "year"})))
    return _Row(
        panel_fingerprint=result.panel_fingerprint,
        result=(
            result.fingerprint,
            result.settings_key,
            result.panel_fingerprint,
            result.canonical_text,
            result.first_text,
            *_encode_stats(result.stats),
        ),
        yearly=years,
        digest=hashlib.blake2b(dates_blob, digest_size=16).digest(),
        dates=dates_blob,
        count=len(dates),
        pnl=pnl.tobytes(),
    )


def _encode_stats(stats: dict[str, Any]) -> Iterator[float | int | None]:
    unknown = set(stats) - set(STATISTICS)
    if unknown:
        raise ValueError(f"unknown statistics {sorted(unknown)}; the store keeps {list(STATISTICS)}")
    for name in STATISTICS:
        value = stats.get(name)
        if value is None:
            yield None
        elif name in _INTEGER_STATISTICS:
            yield int(value)
        else:
            number = float(value)
            yield None if number != number else number


def _decode_stats(values: Iterable[Any]) -> dict[str, float | int | None]:
    return {
        name: value if value is not None or name in _INTEGER_STATISTICS else float("nan")
        for name, value in zip(STATISTICS, values)
    }


def _date_set_id(db: sqlite3.Connection, row: _Row) -> int:
    db.execute(
        "INSERT OR IGNORE INTO date_sets (panel_fingerprint, digest, count, dates) VALUES (?, ?, ?, ?)",
        (row.panel_fingerprint, row.digest, row.count, row.dates),
    )
    found = db.execute(
        "SELECT id FROM date_sets WHERE panel_fingerprint = ? AND digest = ?", (row.panel_fingerprint, row.digest)
    )
    return int(found.fetchone()[0])


def _key_of(row: dict[str, Any]) -> tuple[str, str, str]:
    return (str(row["fingerprint"]), str(row["settings_key"]), str(row["panel_fingerprint"]))


def _pyarrow() -> tuple[Any, Any]:
    try:
        import pyarrow
        import pyarrow.parquet
    except ImportError as error:
        raise ImportError("Parquet export and import need pyarrow: pip install 'zephlar[arrow]'") from error
    return pyarrow, pyarrow.parquet
