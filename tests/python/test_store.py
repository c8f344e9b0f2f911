"""zephlar.Store on a real SQLite file: round trips, writers in several processes at once, a writer
killed mid-batch, migration from the first schema, Parquet and the correlation pool.
"""

from __future__ import annotations

import multiprocessing
import sqlite3
import time
from pathlib import Path
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from zephlar import Store, StoredResult
from zephlar.store import PNL_ROW_GROUP, SCHEMA_VERSION, STATISTICS

# Three date vectors that overlap without being equal: trading days of 2019-2022 with gaps.
_DAYS = np.arange(np.datetime64("2019-01-01"), np.datetime64("2023-01-01")).view(np.int64)
DATE_SETS = [_DAYS[::2][:600], _DAYS[1::3][:450], _DAYS[::2][100:700]]


def make_result(i: int, *, writer: int = 0, panel: str = "panel-a", settings: str = "delay=1") -> StoredResult:
    """The result of key i, the same from every writer but for its first text."""
    rng = np.random.default_rng(i)
    dates = DATE_SETS[i % len(DATE_SETS)]
    pnl = rng.normal(1e3, 2e4, len(dates))
    pnl[: i % 7] = np.nan  # days before the first position
    if i % 5 == 0:
        pnl[len(pnl) // 2] = np.inf
    stats: dict[str, float | int | None] = {name: float(rng.normal()) for name in STATISTICS}
    stats["days"] = int(np.isfinite(pnl).sum())
    if i % 4 == 0:
        stats["ic"] = stats["rank_ic"] = float("nan")
    years = np.unique(dates.astype("datetime64[D]").astype("datetime64[Y]").astype(int) + 1970)
    yearly = []
    for year in years:
        row: dict[str, float | int | None] = {"year": int(year)}
        row.update({name: float(rng.normal()) for name in STATISTICS})
        row["days"] = int(rng.integers(1, 260))
        yearly.append(row)
    return StoredResult(
        fingerprint=f"{i:032x}",
        settings_key=settings,
        panel_fingerprint=panel,
        canonical_text=f"rank(ts_mean(close, {i + 2}))",
        first_text=f"rank( ts_mean(close,{i + 2}) ) # writer {writer} <&\"'> é",
        stats=stats,
        yearly=yearly,
        dates=dates,
        pnl=pnl,
    )


def assert_same(got: StoredResult, want: StoredResult) -> None:
    assert got.key == want.key
    assert (got.canonical_text, got.first_text) == (want.canonical_text, want.first_text)
    np.testing.assert_equal(got.stats, want.stats)  # NaN equals NaN here
    np.testing.assert_equal(got.yearly, want.yearly)
    assert got.dates.dtype == np.int64 and got.pnl.dtype == np.float64
    np.testing.assert_array_equal(got.dates, want.dates)
    np.testing.assert_array_equal(got.pnl, want.pnl)


def writer_of(result: StoredResult) -> int:
    return int(result.first_text.split("# writer ")[1].split()[0])


def test_round_trip_first_writer_wins_and_sql_queries(tmp_path: Path) -> None:
    path = tmp_path / "results.db"
    with Store(path) as store:
        assert len(store) == 0 and store.get_many([]) == {}
        # A key twice in one batch: the first of the two is kept.
        assert store.put_many([make_result(i) for i in range(6)] + [make_result(2, writer=9)]) == 6
        # Already stored keys are left alone; other settings or another panel make new keys.
        other_keys = [make_result(1, settings="delay=0"), make_result(1, panel="b")]
        assert store.put_many([make_result(1, writer=5), make_result(6), *other_keys]) == 3
        assert store.put_many([]) == 0
        assert len(store) == 9

    with Store(path) as store:
        wanted = [make_result(i) for i in range(7)] + other_keys
        missing = ("f" * 32, "delay=1", "panel-a")
        got = store.get_many([r.key for r in wanted] + [missing, wanted[0].key])
        assert set(got) == {r.key for r in wanted}
        for want in wanted:
            assert_same(got[want.key], want)
        nan_ic = got[make_result(0).key].stats
        assert np.isnan(nan_ic["ic"]) and isinstance(nan_ic["days"], int)

        db = store.connection
        # One row of dates per panel and distinct date vector, however many results share it.
        assert db.execute("SELECT count(*) FROM date_sets").fetchone()[0] == 4
        # The statistics are columns: NaN is NULL there, so a comparison skips it.
        best = {fp for (fp,) in db.execute("SELECT fingerprint FROM results WHERE sharpe > 0")}
        assert best == {r.fingerprint for r in wanted if r.stats["sharpe"] > 0}  # type: ignore[operator]
        nan_ics = sum(np.isnan(r.stats["ic"]) for r in wanted)  # type: ignore[arg-type]
        assert db.execute("SELECT count(*) FROM results WHERE ic IS NULL").fetchone()[0] == nan_ics > 0
        years = db.execute("SELECT count(*) FROM yearly").fetchone()[0]
        assert years == sum(len(r.yearly) for r in wanted)


@pytest.mark.parametrize(
    "change, error",
    [
        ({"fingerprint": "ABC"}, "fingerprint"),
        ({"fingerprint": "0" * 31 + "G"}, "fingerprint"),
        ({"pnl": np.zeros(3)}, "one length"),
        ({"dates": DATE_SETS[0][::-1].copy()}, "increasing"),
        ({"dates": np.zeros(600, dtype=np.int64)}, "increasing"),
        ({"stats": {"sharpe": 1.0, "sortino": 2.0}}, "sortino"),
        ({"yearly": [{"days": 3}]}, "year"),
        ({"yearly": [{"year": 2020}, {"year": 2020}]}, "twice"),
    ],
)
def test_invalid_results_write_nothing(tmp_path: Path, change: dict, error: str) -> None:
    good = make_result(3)
    bad = StoredResult(**{**good.__dict__, **change})
    with Store(tmp_path / "results.db") as store:
        with pytest.raises(ValueError, match=error):
            store.put_many([good, bad])
        assert len(store) == 0


def test_dates_as_datetime64_are_stored_as_days(tmp_path: Path) -> None:
    result = make_result(4)
    as_dates = StoredResult(**{**result.__dict__, "dates": result.dates.view("datetime64[D]")})
    with Store(tmp_path / "results.db") as store:
        store.put_many([as_dates])
        assert_same(store.get_many([result.key])[result.key], result)


# -- several processes


def _write_batches(path: str, keys: list[int], writer: int, start: Any, answers: Any) -> None:
    start.wait()
    with Store(path) as store:  # all open a new file at once: creation and migration race too
        new = 0
        for lo in range(0, len(keys), 7):
            new += store.put_many([make_result(i, writer=writer) for i in keys[lo : lo + 7]])
    answers.put((writer, new))


def test_concurrent_writers_lose_nothing(tmp_path: Path) -> None:
    path = tmp_path / "results.db"
    context = multiprocessing.get_context("spawn")
    start, answers = context.Event(), context.Queue()
    plans = {}
    for writer in range(4):
        keys = list(range(writer * 25, writer * 25 + 50))  # each key is also another writer's
        np.random.default_rng(writer).shuffle(keys)
        plans[writer] = keys
    workers = [
        context.Process(target=_write_batches, args=(str(path), plans[w], w, start, answers)) for w in plans
    ]
    for worker in workers:
        worker.start()
    start.set()
    reported = dict(answers.get(timeout=120) for _ in workers)
    for worker in workers:
        worker.join(timeout=60)
        assert worker.exitcode == 0

    every = sorted({i for keys in plans.values() for i in keys})
    # Each key was new for exactly one writer.
    assert sum(reported.values()) == len(every) == 125
    with Store(path) as store:
        assert len(store) == len(every)
        got = store.get_many([make_result(i).key for i in every])
        for i in every:
            kept = got[make_result(i).key]
            writer = writer_of(kept)
            assert i in plans[writer]
            assert_same(kept, make_result(i, writer=writer))
        db = store.connection
        years = sum(len(r.yearly) for r in got.values())
        assert db.execute("SELECT count(*) FROM yearly").fetchone()[0] == years
        assert db.execute("SELECT count(*) FROM date_sets").fetchone()[0] == len(DATE_SETS)
        assert schema_version(db) == str(SCHEMA_VERSION)


def _write_then_batch(path: str, singles: list[int], batch: list[int], progress: Any) -> None:
    with Store(path) as store:
        for i in singles:
            store.put_many([make_result(i)])
            progress.send(i)
        progress.send("batch")
        store.put_many([make_result(i) for i in batch])
        progress.send("done")
    time.sleep(60)


def _run_and_kill(path: Path, singles: list[int], batch: list[int], *, after_singles: int = 0) -> list:
    """Runs a writer and kills it with SIGKILL: after it has reported ``after_singles`` results, or
    else inside its batch, once the batch's open transaction has spilled pages to the log."""
    context = multiprocessing.get_context("spawn")
    receive, send = context.Pipe(duplex=False)
    child = context.Process(target=_write_then_batch, args=(str(path), singles, batch, send), daemon=True)
    child.start()
    send.close()
    heard: list = []
    while (len(heard) < after_singles) if after_singles else ("batch" not in heard):
        assert receive.poll(120), "the writer went silent"
        heard.append(receive.recv())
    if not after_singles:
        log = Path(f"{path}-wal")
        start, deadline = _size(log), time.monotonic() + 60
        while _size(log) < start + 2**18:
            assert not receive.poll() and time.monotonic() < deadline, "the batch ended before the kill"
            time.sleep(0.001)
    child.kill()
    child.join(timeout=60)
    assert child.exitcode == -9
    return heard


def _size(path: Path) -> int:
    return path.stat().st_size if path.exists() else 0


def stored_keys(store: Store, keys: list[int]) -> list[int]:
    db = store.connection
    assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    assert db.execute("PRAGMA foreign_key_check").fetchall() == []
    # Every stored result is whole: its yearly rows and a PnL as long as its dates.
    found = store.get_many(make_result(i).key for i in keys)
    assert len(found) == len(store)
    for key, result in found.items():
        assert_same(result, make_result(int(key[0], 16)))
    return [i for i in keys if make_result(i).key in found]


def test_killed_writer_leaves_every_committed_result(tmp_path: Path) -> None:
    path = tmp_path / "results.db"
    keys = list(range(1000))
    singles, batch = keys[:40], keys[40:]

    # Killed while writing one result a transaction, at whatever point it had reached: all it
    # reported are there, and what is there is what it wrote first (its batch whole or not at all).
    heard = _run_and_kill(path, singles, batch, after_singles=15)
    with Store(path) as store:
        present = stored_keys(store, keys)
        assert set(heard) <= set(present)
        assert present == keys[: len(present)] and (len(present) <= len(singles) or present == keys)

    # Killed inside its batch of 960, one transaction that has begun to write: none of it is there.
    _run_and_kill(path, singles, batch)
    with Store(path) as store:
        assert stored_keys(store, keys) == singles

        # A rerun completes the store, writing only what was missing.
        assert store.put_many(make_result(i) for i in keys) == len(batch)
        assert stored_keys(store, keys) == keys


# -- schema

# The first released schema, as it was: a store made by that version of zephlar.
VERSION_1 = """
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE date_sets (
    id INTEGER PRIMARY KEY,
    panel_fingerprint TEXT NOT NULL,
    digest BLOB NOT NULL,
    count INTEGER NOT NULL,
    dates BLOB NOT NULL,
    UNIQUE (panel_fingerprint, digest)
);
CREATE TABLE results (
    id INTEGER PRIMARY KEY,
    fingerprint TEXT NOT NULL, settings_key TEXT NOT NULL, panel_fingerprint TEXT NOT NULL,
    canonical_text TEXT NOT NULL, first_text TEXT NOT NULL,
    days INTEGER, total_pnl REAL, annual_return REAL, sharpe REAL, turnover REAL, max_drawdown REAL,
    margin_bps REAL, ic REAL, rank_ic REAL, long_count REAL, short_count REAL,
    date_set INTEGER NOT NULL REFERENCES date_sets (id),
    pnl BLOB NOT NULL,
    UNIQUE (fingerprint, settings_key, panel_fingerprint)
);
CREATE TABLE yearly (
    result INTEGER NOT NULL REFERENCES results (id) ON DELETE CASCADE,
    year INTEGER NOT NULL,
    days INTEGER, total_pnl REAL, annual_return REAL, sharpe REAL, turnover REAL, max_drawdown REAL,
    margin_bps REAL, ic REAL, rank_ic REAL, long_count REAL, short_count REAL,
    PRIMARY KEY (result, year)
) WITHOUT ROWID;
INSERT INTO meta VALUES ('schema_version', '1');
"""


def _columns(db: sqlite3.Connection) -> dict[str, list[tuple]]:
    tables = db.execute("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name").fetchall()
    return {t: [row[1:3] for row in db.execute(f"PRAGMA table_info({t})")] for (t,) in tables}


def _indexes(db: sqlite3.Connection) -> set[str]:
    return {name for (name,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'index'")}


def schema_version(db: sqlite3.Connection) -> str:
    return str(db.execute("SELECT value FROM meta WHERE key = 'schema_version'").fetchone()[0])


def test_migrates_a_version_1_store(tmp_path: Path) -> None:
    old = tmp_path / "old.db"
    result = make_result(11)
    db = sqlite3.connect(old)
    db.executescript(VERSION_1)
    db.execute(
        "INSERT INTO date_sets VALUES (1, ?, ?, ?, ?)",
        (result.panel_fingerprint, b"digest", len(result.dates), result.dates.astype("<i8").tobytes()),
    )
    stats = [None if v != v else v for v in (result.stats[name] for name in STATISTICS)]
    db.execute(
        f"INSERT INTO results VALUES (7, ?, ?, ?, ?, ?, {', '.join('?' * len(STATISTICS))}, 1, ?)",
        (*result.key, result.canonical_text, result.first_text, *stats, result.pnl.astype("<f8").tobytes()),
    )
    for year in result.yearly:
        db.execute(
            f"INSERT INTO yearly VALUES (7, ?, {', '.join('?' * len(STATISTICS))})",
            (year["year"], *(year[name] for name in STATISTICS)),
        )
    db.commit()
    db.close()

    with Store(old) as store:
        db = store.connection
        assert schema_version(db) == str(SCHEMA_VERSION)
        assert_same(store.get_many([result.key])[result.key], result)
        # The version 2 index serves the pool's filter.
        query = "SELECT fingerprint FROM results WHERE panel_fingerprint = ? AND settings_key = ?"
        plan = db.execute(f"EXPLAIN QUERY PLAN {query}", ("panel-a", "delay=1")).fetchall()
        assert any("results_by_panel" in row[-1] for row in plan)
        assert store.put_many([make_result(12), result]) == 1
        migrated = _columns(db)
        indexes = _indexes(db)

    # The same schema as a store created new, so the first step has not drifted from the release.
    with Store(tmp_path / "new.db") as fresh:
        assert _columns(fresh.connection) == migrated
        assert _indexes(fresh.connection) == indexes


def test_refuses_a_newer_schema(tmp_path: Path) -> None:
    path = tmp_path / "future.db"
    db = sqlite3.connect(path)
    db.executescript(VERSION_1 + "UPDATE meta SET value = '99';")
    db.close()
    with pytest.raises(RuntimeError, match="version 99"):
        Store(path)
    db = sqlite3.connect(path)
    assert db.execute("SELECT value FROM meta").fetchall() == [("99",)]
    assert db.execute("SELECT count(*) FROM sqlite_master WHERE name = 'results_by_panel'").fetchone() == (0,)
    db.close()


# -- Parquet


def test_parquet_round_trip(tmp_path: Path) -> None:
    # More results than a row group holds: the groups' dictionaries of keys differ.
    results = [make_result(i) for i in range(PNL_ROW_GROUP + 30)]
    results.append(make_result(3, panel="panel-b", settings="delay=0"))
    with Store(tmp_path / "a.db") as store:
        store.put_many(results)
        store.export_parquet(tmp_path / "out")

    # Plain Parquet types, so any engine reads them: the keys are strings and the PnL long.
    pnl_file = pq.ParquetFile(tmp_path / "out" / "pnl.parquet")
    logical = {col.name: str(col.logical_type) for col in pnl_file.schema}
    assert logical == {
        "fingerprint": "String",
        "settings_key": "String",
        "panel_fingerprint": "String",
        "date": "Date",
        "pnl": "None",
    }
    assert pnl_file.num_row_groups > 1
    long = pnl_file.read().to_pydict()
    assert len(long["pnl"]) == sum(len(r.dates) for r in results)
    last = results[-1]
    keys = list(zip(long["fingerprint"], long["settings_key"], long["panel_fingerprint"]))
    mine = [k for k, key in enumerate(keys) if key == last.key]
    dates = np.array([long["date"][k] for k in mine], "datetime64[D]")
    np.testing.assert_array_equal(dates, last.dates.view("datetime64[D]"))
    np.testing.assert_array_equal([long["pnl"][k] for k in mine], last.pnl)
    table = pq.read_table(tmp_path / "out" / "results.parquet")
    assert table.num_rows == len(results) and table.schema.field("days").type == pa.int64()
    assert pq.read_table(tmp_path / "out" / "yearly.parquet").num_rows == sum(len(r.yearly) for r in results)

    with Store.import_parquet(tmp_path / "out", tmp_path / "b.db") as copy:
        assert len(copy) == len(results)
        got = copy.get_many(r.key for r in results)
        for want in results:
            assert_same(got[want.key], want)


def test_parquet_round_trip_of_an_empty_store(tmp_path: Path) -> None:
    with Store(tmp_path / "a.db") as store:
        store.export_parquet(tmp_path / "out")
    assert pq.read_table(tmp_path / "out" / "pnl.parquet").num_rows == 0
    with Store.import_parquet(tmp_path / "out", tmp_path / "b.db") as copy:
        assert len(copy) == 0


# -- the pool


def test_pool_aligns_series_on_the_union_of_their_dates(tmp_path: Path) -> None:
    results = [make_result(i) for i in range(9)]
    results += [make_result(20, panel="panel-b"), make_result(21, settings="delay=0")]
    with Store(tmp_path / "results.db") as store:
        store.put_many(results)

        def expected(chosen: list[StoredResult]) -> tuple[np.ndarray, np.ndarray]:
            by_date = [dict(zip(r.dates.tolist(), r.pnl.tolist())) for r in chosen]
            dates = sorted(set().union(*by_date))
            matrix = np.array([[series.get(d, np.nan) for series in by_date] for d in dates])
            return np.array(dates, dtype=np.int64), matrix

        cases = [
            ({}, results),
            ({"panel_fingerprint": "panel-a"}, [r for r in results if r.panel_fingerprint == "panel-a"]),
            (
                {"panel_fingerprint": "panel-a", "settings_key": "delay=1", "exclude": [f"{4:032x}", "nope"]},
                [r for r in results[:9] if r.fingerprint != f"{4:032x}"],
            ),
            # One date set: the series fill the whole matrix.
            (
                {"settings_key": "delay=1", "exclude": [r.fingerprint for r in results if int(r.fingerprint, 16) % 3]},
                [r for r in results if int(r.fingerprint, 16) % 3 == 0 and r.settings_key == "delay=1"],
            ),
        ]
        for filters, chosen in cases:
            dates, pnl, fingerprints = store.pool(**filters)
            want_dates, want_pnl = expected(chosen)
            assert fingerprints == [r.fingerprint for r in chosen], filters
            assert dates.dtype == np.int64 and pnl.dtype == np.float64
            np.testing.assert_array_equal(dates, want_dates)
            np.testing.assert_array_equal(pnl, want_pnl)

        dates, pnl, fingerprints = store.pool(panel_fingerprint="nowhere")
        assert dates.shape == (0,) and pnl.shape == (0, 0) and fingerprints == []
