"""The simulation: the native simulator against the plain reference on random panels, properties
that need no reference, and the Python API (settings, inputs, results, the pool)."""

from __future__ import annotations

import itertools
import math

import numpy as np
import pytest

from zephlar import _native  # noqa: F401
from zephlar._stages import _pool_correlations, _simulate_weights
from zephlar.simulation import STATISTICS, Pool, Settings, simulate

import reference_sim as ref

# ---- A panel ------------------------------------------------------------------------------------


class MatrixPanel:
    """The part of zephlar.Panel the simulation reads, over arrays given here (dates, matrices,
    group fields, universe); the values-array path needs nothing else."""

    def __init__(self, dates, matrices, groups=None, universe=None, vectors=()):
        self.dates = np.asarray(dates)
        self.matrices = {name: np.asarray(m, dtype=np.float64) for name, m in matrices.items()}
        self._groups = {name: np.asarray(g, dtype=np.float64) for name, g in (groups or {}).items()}
        self.universe = universe
        self.fields = {name: "matrix" for name in self.matrices}
        self.fields.update({name: "group" for name in self._groups})
        self.fields.update({name: "vector" for name in vectors})
        self.shape = next(iter(self.matrices.values())).shape
        self.fingerprint = "0" * 32

    def _native(self):
        fields = [(name, "matrix", m) for name, m in self.matrices.items()]
        fields += [(name, "group", g.ravel()) for name, g in self._groups.items()]
        universe = None if self.universe is None else np.ascontiguousarray(self.universe, dtype=np.uint8)
        return (*self.shape, universe, fields)


def random_panel(seed: int, dates: int = 70, instruments: int = 12, universe: bool = True):
    """Values with NaN, infinities and ties; returns with NaN and infinities; groups that change
    over time with NaN and -1; dates over two calendar years."""
    rng = np.random.default_rng(seed)
    values = np.round(rng.normal(size=(dates, instruments)), 1)  # ties
    values[rng.random(values.shape) < 0.1] = np.nan
    values[rng.random(values.shape) < 0.02] = np.inf
    values[rng.random(values.shape) < 0.02] = -np.inf
    returns = rng.normal(scale=0.02, size=(dates, instruments))
    returns[rng.random(returns.shape) < 0.05] = np.nan
    returns[rng.random(returns.shape) < 0.01] = np.inf
    groups = rng.integers(0, 4, size=(dates, instruments)).astype(float)
    groups[rng.random(groups.shape) < 0.1] = np.nan
    groups[rng.random(groups.shape) < 0.05] = -1
    inside = rng.random((dates, instruments)) < 0.85 if universe else None
    day0 = np.datetime64("2019-11-01")
    panel_dates = day0 + np.sort(rng.choice(np.arange(120), size=dates, replace=False)).astype("timedelta64[D]")
    panel = MatrixPanel(panel_dates, {"returns": returns, "size": values * 3}, {"sector": groups}, inside)
    return panel, values


def years_of(panel) -> np.ndarray:
    return panel.dates.astype("datetime64[Y]").astype(int) + 1970


def close(a, b, money: float = 1.0) -> bool:
    """Agreement of two numbers: NaN with NaN, else to 1e-9 relative plus 1e-12 (money in units of
    the booksize)."""
    if a is None or b is None:
        return a is b
    a, b = float(a) / money, float(b) / money
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return abs(a - b) <= 1e-9 * max(abs(a), abs(b)) + 1e-12


def assert_arrays_close(actual, expected, what, money: float = 1.0):
    actual, expected = np.asarray(actual, dtype=float), np.asarray(expected, dtype=float)
    assert actual.shape == expected.shape, what
    assert np.array_equal(np.isnan(actual), np.isnan(expected)), f"{what}: NaN in other places"
    ok = ~np.isnan(actual)
    diff = np.abs(actual[ok] - expected[ok]) / money
    bound = 1e-9 * np.maximum(np.abs(actual[ok]), np.abs(expected[ok])) / money + 1e-12
    assert np.all(diff <= bound), f"{what}: largest excess {np.max(diff - bound, initial=0)}"


MONEY = {"total_pnl": True}


def native_weights(panel, values, settings: Settings) -> np.ndarray:
    from zephlar.simulation import _Market

    market = _Market(panel, settings)
    return np.frombuffer(_simulate_weights(np.ascontiguousarray(values), *market.arguments()), dtype=np.float64).reshape(
        values.shape
    )


# ---- The native simulator against the reference ---------------------------------------------------

SETTINGS = [
    dict(delay=delay, decay=decay, neutralization=neutralization, truncation=truncation)
    for delay, decay, neutralization, truncation in itertools.product(
        (0, 1, 2), (0, 3), ("none", "market", "sector"), (0.0, 0.15, 0.05)
    )
]


@pytest.mark.parametrize("universe", [True, False], ids=["universe", "no universe"])
@pytest.mark.parametrize("options", SETTINGS, ids=lambda o: "-".join(str(v) for v in o.values()))
def test_agrees_with_the_reference(options, universe):
    seed = SETTINGS.index(options) * 2 + universe
    panel, values = random_panel(seed, universe=universe)
    settings = Settings(booksize=1e6, start="2019-12-10", end="2020-02-10", **options)
    result = simulate(values, panel, settings)
    groups = panel._groups["sector"] if options["neutralization"] == "sector" else None
    first = int(np.searchsorted(panel.dates, np.datetime64("2019-12-10")))
    end = int(np.searchsorted(panel.dates, np.datetime64("2020-02-10"), "right"))
    expected = ref.simulate(
        values,
        panel.matrices["returns"],
        years_of(panel),
        universe=panel.universe,
        groups=groups,
        booksize=1e6,
        first=first,
        end=end,
        neutralization="none" if options["neutralization"] == "none" else "market" if options["neutralization"] == "market" else "group",
        **{k: v for k, v in options.items() if k != "neutralization"},
    )
    assert_arrays_close(native_weights(panel, values, settings), expected.weights, "weights")
    pnl = np.full(len(panel.dates), np.nan)
    pnl[expected.first_day : expected.end_day] = expected.daily["pnl"][expected.first_day : expected.end_day]
    assert_arrays_close(result.pnl[:, 0], pnl, "pnl", money=1e6)
    stats = to_rows(result.stats)[0]
    assert stats["ok"] is True
    for name in STATISTICS:
        money = 1e6 if name == "total_pnl" else 1.0
        assert close(stats[name], expected.whole[name], money), (name, stats[name], expected.whole[name])
    yearly = to_rows(result.yearly)
    assert [row["year"] for row in yearly] == [row["year"] for row in expected.years]
    for row, want in zip(yearly, expected.years):
        for name in STATISTICS:
            money = 1e6 if name == "total_pnl" else 1.0
            assert close(row[name], want[name], money), (row["year"], name, row[name], want[name])


# 12 instruments rank by a comparison sort; 600 by the radix sort and its runs of shared top bits.
@pytest.mark.parametrize("instruments", [12, 600])
def test_daily_quantities_agree_with_the_reference(instruments):
    from zephlar._stages import _simulate
    from zephlar.simulation import _Market

    panel, values = random_panel(99, dates=70 if instruments < 100 else 40, instruments=instruments)
    settings = Settings(delay=1, decay=2, neutralization="sector", truncation=0.2, booksize=1e6)
    (result,) = _simulate([values], *_Market(panel, settings).arguments(), 1)
    dates = len(panel.dates)
    daily = np.frombuffer(result[2], dtype=np.float64).reshape(7, dates)
    expected = ref.simulate(
        values, panel.matrices["returns"], years_of(panel), universe=panel.universe, delay=1, decay=2,
        neutralization="group", groups=panel._groups["sector"], truncation=0.2, booksize=1e6,
    )
    for k, name in enumerate(("pnl", "traded", "turnover", "ic", "rank_ic", "long", "short")):
        money = 1e6 if name in ("pnl", "traded") else 1.0
        assert_arrays_close(daily[k], expected.daily[name], name, money)
    assert (result[0], result[1]) == (expected.first_day, expected.end_day)


# ---- Properties ---------------------------------------------------------------------------------


def test_a_positive_scale_changes_no_statistic():
    panel, values = random_panel(5)
    for settings in (Settings(), Settings(decay=4, neutralization="sector", truncation=0.2), Settings(neutralization="none")):
        base = to_rows(simulate(values, panel, settings).stats)[0]
        scaled = to_rows(simulate(values * 37.5, panel, settings).stats)[0]
        for name in STATISTICS:
            assert close(base[name], scaled[name], 2e7 if name == "total_pnl" else 1.0), name


@pytest.mark.parametrize("truncation", [0.0, 0.15, 0.05])
@pytest.mark.parametrize("neutralization", ["none", "market", "sector"])
def test_book_invariants(neutralization, truncation):
    panel, values = random_panel(11)
    for decay in (0, 3):
        settings = Settings(delay=0, decay=decay, neutralization=neutralization, truncation=truncation)
        w = native_weights(panel, values, settings)
        holding = np.any(w != 0, axis=1)
        assert holding.sum() > len(w) // 2
        if truncation:
            assert np.all(np.abs(w) <= truncation * (1 + 1e-15))
        gross = np.abs(w).sum(axis=1)[holding]
        nonzero = (w != 0).sum(axis=1)[holding]
        # Unit gross, except where the cap cannot be met: there every weight sits at the cap.
        short_of_cap = nonzero * truncation < 1 if truncation else np.zeros(len(gross), bool)
        assert np.allclose(gross[~short_of_cap], 1, rtol=0, atol=1e-9)
        assert np.allclose(gross[short_of_cap], nonzero[short_of_cap] * truncation, rtol=0, atol=1e-12)
        if truncation == 0 and neutralization == "market" and decay == 0:
            assert np.allclose(w.sum(axis=1), 0, atol=1e-12)
        if truncation == 0 and neutralization == "sector" and decay == 0:
            groups = panel._groups["sector"]
            for t in range(len(w)):
                for g in set(groups[t][~np.isnan(groups[t]) & (groups[t] != -1)].tolist()):
                    assert abs(w[t][groups[t] == g].sum()) <= 1e-12


def test_delay_one_is_delay_zero_on_values_a_day_later():
    panel, values = random_panel(21)
    shifted = np.vstack([np.full((1, values.shape[1]), np.nan), values[:-1]])
    for options in (dict(), dict(decay=3, neutralization="sector", truncation=0.15)):
        late = native_weights(panel, values, Settings(delay=1, **options))
        now = native_weights(panel, shifted, Settings(delay=0, **options))
        assert np.array_equal(late, now)
        a = to_rows(simulate(values, panel, Settings(delay=1, **options)).stats)[0]
        b = to_rows(simulate(shifted, panel, Settings(delay=0, **options)).stats)[0]
        assert all(close(a[name], b[name]) for name in STATISTICS)


def test_no_look_ahead():
    panel, values = random_panel(31)
    settings = Settings(delay=0, decay=3, neutralization="sector", truncation=0.15)
    base = native_weights(panel, values, settings)
    for t in (10, 40):
        later = values.copy()
        later[t + 1 :] = np.random.default_rng(t).normal(size=later[t + 1 :].shape)
        assert np.array_equal(native_weights(panel, later, settings)[: t + 1], base[: t + 1])
    # The returns move no weight; the day's PnL reads only its own row's returns.
    other = MatrixPanel(panel.dates, {"returns": panel.matrices["returns"][::-1].copy()}, panel._groups, panel.universe)
    assert np.array_equal(native_weights(other, values, settings), base)


def test_same_results_on_any_thread_count():
    panel, values = random_panel(41)
    alphas = [values * k + k for k in range(1, 8)]
    settings = Settings(decay=2, neutralization="sector", truncation=0.2)
    one = simulate(alphas, panel, settings, threads=1)
    three = simulate(alphas, panel, settings, threads=3)
    assert np.array_equal(one.pnl, three.pnl, equal_nan=True)
    assert to_rows(one.stats) == to_rows(three.stats) or all(
        all(close(a[n], b[n]) and (a[n] == b[n] or (a[n] != a[n] and b[n] != b[n])) for n in STATISTICS)
        for a, b in zip(to_rows(one.stats), to_rows(three.stats))
    )


# ---- The pool -----------------------------------------------------------------------------------


def test_pool_correlations_agree_with_the_reference():
    rng = np.random.default_rng(7)
    dates, series = 90, 25
    pool = rng.normal(size=(dates, series)) * 1e4
    for j in range(series):
        pool[: j * 3 % 40, j] = np.nan  # starting late
        pool[dates - j * 5 % 30 :, j] = np.nan  # ending early
        if j % 4 == 3:
            pool[rng.random(dates) < 0.1, j] = np.nan  # gaps
    pool[:, 6] = 5.0  # constant
    pool[:, 9] = np.nan  # empty
    candidates = rng.normal(size=(6, dates)) * 1e4
    candidates[0, :20] = np.nan
    candidates[1, 70:] = np.nan
    candidates[2, 33] = np.nan
    candidates[3] = np.nan
    candidates[4] = pool[:, 2]
    got = np.frombuffer(_pool_correlations(pool, candidates, 2), dtype=np.float64).reshape(6, series)
    want = np.array([[ref.pool_correlation(c, pool[:, j]) for j in range(series)] for c in candidates])
    assert_arrays_close(got, want, "correlations")
    assert close(got[4, 2], 1.0)


def test_prepared_pool_answers_as_the_array_does():
    rng = np.random.default_rng(12)
    dates, series = 90, 37
    pool = rng.normal(size=(dates, series)) * 1e4
    pool[: 30, ::3] = np.nan  # starting late
    pool[rng.random(pool.shape) < 0.05] = np.nan  # and gaps
    candidates = rng.normal(size=(5, dates))
    candidates[1, :20] = np.nan
    candidates[2] = pool[:, 4]
    prepared = Pool(pool)
    every = prepared.correlations(candidates, threads=2)
    want = np.frombuffer(_pool_correlations(pool, candidates, 1), dtype=np.float64).reshape(5, series)
    assert np.array_equal(every, want, equal_nan=True)
    # One candidate reads the pool row by row, several in blocks: the same sums in the same order.
    for k in range(5):
        assert np.array_equal(prepared.correlations(candidates[k]), want[k], equal_nan=True)
        assert prepared.max_correlation(candidates[k]) == np.nanmax(want[k])
    assert np.array_equal(prepared.max_correlation(candidates), np.nanmax(want, axis=1))
    assert close(prepared.max_correlation(candidates[2]), 1.0)
    with pytest.raises(ValueError, match="dates"):
        prepared.correlations(np.zeros(dates + 1))


def test_max_pool_correlation_in_the_results():
    panel, values = random_panel(51)
    settings = Settings(booksize=1e6)
    first = simulate([values, -values, values ** 2], panel, settings)
    pool = first.pnl[:, :2].copy()
    second = simulate([values, values ** 2], panel, settings, pool=pool)
    rows = to_rows(second.stats)
    assert close(rows[0]["max_pool_correlation"], 1.0)
    pnl = second.pnl[:, 1]
    want = max(ref.pool_correlation(pnl, pool[:, 0]), ref.pool_correlation(pnl, pool[:, 1]))
    assert close(rows[1]["max_pool_correlation"], want)
    prepared = simulate([values, values ** 2], panel, settings, pool=Pool(pool))
    assert [r["max_pool_correlation"] for r in to_rows(prepared.stats)] == [r["max_pool_correlation"] for r in rows]
    assert to_rows(first.stats)[0]["max_pool_correlation"] != to_rows(first.stats)[0]["max_pool_correlation"]  # NaN
    with pytest.raises(ValueError, match="pool"):
        simulate(values, panel, settings, pool=np.zeros((3, 2)))


# ---- Settings and the API -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "options, error, message",
    [
        (dict(delay=-1), ValueError, "delay must be 0 or more"),
        (dict(decay=-2), ValueError, "decay must be 0 or more"),
        (dict(delay=1.5), TypeError, "delay must be an integer"),
        (dict(decay=True), TypeError, "decay must be an integer"),
        (dict(truncation=1.5), ValueError, r"truncation must lie in \[0, 1\]"),
        (dict(truncation=-0.1), ValueError, r"truncation must lie in \[0, 1\]"),
        (dict(truncation="0.1"), TypeError, "truncation must be a number"),
        (dict(booksize=0), ValueError, "booksize must be positive"),
        (dict(booksize=math.inf), ValueError, "booksize must be positive and finite"),
        (dict(neutralization=""), TypeError, "neutralization"),
        (dict(start="not a date"), ValueError, "start must be a date"),
        (dict(start="2020-02-01", end="2020-01-01"), ValueError, "is after end"),
    ],
)
def test_settings_are_checked_when_made(options, error, message):
    with pytest.raises(error, match=message):
        Settings(**options)


def test_settings_key():
    assert Settings().key() == Settings().key()
    assert Settings(decay=1).key() == Settings(decay=0).key()  # both mean no decay
    keys = {
        Settings(**options).key()
        for options in (
            dict(),
            dict(delay=0),
            dict(decay=5),
            dict(neutralization="sector"),
            dict(truncation=0.1),
            dict(booksize=1e6),
            dict(returns="ret"),
            dict(universe="top500"),
            dict(start="2020-01-01"),
            dict(end="2020-01-01"),
        )
    }
    assert len(keys) == 10
    assert Settings(start="2020-01-01").key() == Settings(start=np.datetime64("2020-01-01")).key()
    with pytest.raises(Exception):
        Settings().delay = 2  # type: ignore[misc]


def test_neutralization_field_checked_against_the_panel():
    panel, values = random_panel(3)
    panel = MatrixPanel(panel.dates, panel.matrices, panel._groups, panel.universe, vectors=("news",))
    panel.matrices["news"] = panel.matrices["size"]  # only for the kind lookup
    panel.fields["news"] = "vector"
    with pytest.raises(ValueError, match="no field 'industry'"):
        simulate(values, panel, Settings(neutralization="industry"))
    with pytest.raises(ValueError, match="vector field 'news'"):
        simulate(values, panel, Settings(neutralization="news"))
    with pytest.raises(ValueError, match="returns field 'ret'"):
        simulate(values, panel, Settings(returns="ret"))
    # A matrix field is read as group ids.
    by_matrix = MatrixPanel(panel.dates, {"returns": panel.matrices["returns"], "sector": panel._groups["sector"]},
                            universe=panel.universe)
    a = simulate(values, by_matrix, Settings(neutralization="sector")).pnl
    b = simulate(values, panel, Settings(neutralization="sector")).pnl
    assert np.array_equal(a, b, equal_nan=True)


def test_universe_field_and_start_end():
    panel, values = random_panel(61, universe=False)
    inside = np.random.default_rng(1).random(values.shape) < 0.7
    with_universe = MatrixPanel(panel.dates, {"returns": panel.matrices["returns"]}, universe=inside)
    by_field = MatrixPanel(panel.dates, {"returns": panel.matrices["returns"], "liquid": np.where(inside, 2.0, np.nan)})
    a = simulate(values, with_universe, Settings())
    b = simulate(values, by_field, Settings(universe="liquid"))
    assert np.array_equal(a.pnl, b.pnl, equal_nan=True)
    start, end = panel.dates[20], panel.dates[50]
    c = simulate(values, panel, Settings(start=str(start), end=str(end)))
    days = ~np.isnan(c.pnl[:, 0])
    assert days.sum() == to_rows(c.stats)[0]["days"] == 31
    assert panel.dates[days].min() == start and panel.dates[days].max() == end


def test_integer_dates_read_as_yyyymmdd():
    panel, values = random_panel(71)
    as_int = panel.dates.astype("datetime64[D]").astype(object)
    ints = np.array([d.year * 10000 + d.month * 100 + d.day for d in as_int], dtype=np.int64)
    dated = simulate(values, panel, Settings(start="2020-01-01"))
    numbered = simulate(values, MatrixPanel(ints, panel.matrices, panel._groups, panel.universe), Settings(start=20200101))
    assert to_rows(dated.yearly) == to_rows(numbered.yearly)


def test_results_layout():
    panel, values = random_panel(81)
    result = simulate([values, "rank(close", np.full_like(values, np.nan)], panel, Settings())
    rows = to_rows(result.stats)
    assert [r["ok"] for r in rows] == [True, False, True]
    assert rows[1]["text"] == "rank(close" and rows[1]["fingerprint"] is None
    from zephlar.core import parse

    with pytest.raises(ValueError) as raised:
        parse("rank(close")
    assert rows[1]["error"] == str(raised.value)
    assert all(rows[1][name] is None for name in STATISTICS)
    assert rows[2]["days"] == 0 and rows[2]["long_count"] == 0 and math.isnan(rows[2]["sharpe"])
    assert result.pnl.shape == (len(panel.dates), 3)
    assert np.isnan(result.pnl[:, 1:]).all()
    yearly = to_rows(result.yearly)
    assert {r["index"] for r in yearly} == {0}
    assert sum(r["days"] for r in yearly) == rows[0]["days"]
    assert np.array_equal(result.dates, panel.dates)
    with pytest.raises(ValueError, match="panel's shape"):
        simulate(values[:, :3], panel)


def to_rows(table) -> list[dict]:
    if isinstance(table, dict):
        names = list(table)
        return [dict(zip(names, values)) for values in zip(*table.values())]
    return table.to_pylist()
