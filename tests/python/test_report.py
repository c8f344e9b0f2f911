"""zephlar.report: the HTML report as a real browser renders it (Debian's headless chromium), its
figures against the statistics passed in, its sorting script, its escaping, and plot() through
matplotlib's Agg backend.
"""

from __future__ import annotations

import math
import shutil
import subprocess
import sys
from html.parser import HTMLParser
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import zephlar
from zephlar.report import HEATMAP_SIZE, pnl_correlations, plot, write_report

CHROMIUM = shutil.which("chromium")
needs_chromium = pytest.mark.skipif(
    CHROMIUM is None, reason="Debian's chromium is not installed (apt-get install chromium): no browser to render in"
)

STATS = ["days", "total_pnl", "annual_return", "sharpe", "turnover", "max_drawdown", "margin_bps", "ic", "rank_ic"]
STATS += ["long_count", "short_count"]
# Display precision of each column: digits after the point, and the scale of a percentage.
SHOWN = {"sharpe": (2, 1), "annual_return": (2, 100), "total_pnl": (0, 1), "turnover": (1, 100)}
SHOWN |= {"max_drawdown": (2, 100), "margin_bps": (2, 1), "ic": (4, 1), "rank_ic": (4, 1), "long_count": (1, 1)}
SHOWN |= {"short_count": (1, 1), "days": (0, 1), "max_pool_correlation": (3, 1)}

# Texts that break a page that does not escape them.
NASTY = [
    "rank(close) < 0.5 ? close & 1 : \"a\" + 'b'",
    "x = ts_mean(close, 5); </pre></td><script>document.title='pwned'</script><!-- -x",
]


def make_batch(count: int, *, seed: int = 0, texts: list[str] | None = None) -> dict[str, Any]:
    """A batch of simulated alphas with plausible numbers; NaN gaps where a real run has them."""
    rng = np.random.default_rng(seed)
    dates = np.arange(np.datetime64("2019-01-01"), np.datetime64("2022-01-01"))
    dates = dates[np.is_busday(dates)]
    drift = np.linspace(2e4, -1e4, count)
    pnl = rng.normal(drift, 2e5, (len(dates), count))
    pnl[:, count // 2 :] += 0.5 * pnl[:, : count - count // 2]  # some correlation to show
    for k in range(count):
        pnl[: 5 + 7 * k, k] = np.nan  # days before the first position
    pnl[-3:, 0] = np.nan  # after the end
    stats: dict[str, list[Any]] = {name: list(rng.normal(0.5, 1.0, count)) for name in STATS}
    stats["days"] = [int(n) for n in np.isfinite(pnl).sum(axis=0)]
    stats["total_pnl"] = list(np.nansum(pnl, axis=0))
    stats["ic"][count - 1] = math.nan
    stats["fingerprint"] = [f"{k + 1:032x}" for k in range(count)]
    stats["ok"] = [True] * count
    stats["error"] = [None] * count
    stats["max_pool_correlation"] = [math.nan] + list(rng.uniform(-1, 1, count - 1))
    years = dates.astype("datetime64[Y]").astype(int) + 1970
    yearly: dict[str, list[Any]] = {name: [] for name in ["index", "year", *STATS]}
    for k in range(count):
        for year in np.unique(years):
            yearly["index"].append(k)
            yearly["year"].append(int(year))
            for name in STATS:
                yearly[name].append(float(rng.normal(0.3, 1.0)) if name != "days" else int(rng.integers(200, 253)))
    texts = texts or [f"rank(ts_mean(close, {k + 2}))" for k in range(count)]
    return {
        "stats": stats,
        "yearly": yearly,
        "pnl": pnl,
        "dates": dates,
        "texts": texts,
        "canonical": [f"rank(ts_mean(close, {k + 2}.0)) /* & < > */" for k in range(count)],
    }


# -- reading the rendered page


class Node:
    def __init__(self, tag: str, attrs: dict[str, str], parent: Node | None) -> None:
        self.tag, self.attrs, self.parent = tag, attrs, parent
        self.children: list[Node | str] = []

    def text(self) -> str:
        return "".join(c if isinstance(c, str) else c.text() for c in self.children)

    def walk(self) -> Any:
        yield self
        for child in self.children:
            if isinstance(child, Node):
                yield from child.walk()

    def find(self, tag: str | None = None, **attrs: str) -> list[Node]:
        attrs = {k.rstrip("_").replace("_", "-"): v for k, v in attrs.items()}
        return [
            n
            for n in self.walk()
            if (tag is None or n.tag == tag)
            and all((v in n.attrs.get(k, "").split()) if k == "class" else n.attrs.get(k) == v for k, v in attrs.items())
        ]

    def one(self, tag: str | None = None, **attrs: str) -> Node:
        found = self.find(tag, **attrs)
        assert len(found) == 1, (tag, attrs, len(found))
        return found[0]


class TreeBuilder(HTMLParser):
    VOID = {"meta", "link", "br", "img", "input", "hr", "col", "area", "base", "source", "wbr"}

    def __init__(self) -> None:
        super().__init__(convert_charrefs=True)
        self.root = self.at = Node("#document", {}, None)

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        node = Node(tag, {k: v or "" for k, v in attrs}, self.at)
        self.at.children.append(node)
        if tag not in self.VOID:
            self.at = node

    def handle_startendtag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        self.at.children.append(Node(tag, {k: v or "" for k, v in attrs}, self.at))

    def handle_endtag(self, tag: str) -> None:
        node: Node | None = self.at
        while node is not None and node.tag != tag:
            node = node.parent
        if node is not None and node.parent is not None:
            self.at = node.parent

    def handle_data(self, data: str) -> None:
        self.at.children.append(data)


def chromium(tmp_path: Path, url: str, *args: str) -> str:
    assert CHROMIUM is not None
    command = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars"]
    command += [f"--user-data-dir={tmp_path / 'chromium-profile'}", *args, url]
    done = subprocess.run(command, capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout


def rendered(tmp_path: Path, page: Path, query: str = "") -> Node:
    """The page's DOM after its scripts ran, as the browser dumps it."""
    builder = TreeBuilder()
    builder.feed(chromium(tmp_path, page.as_uri() + query, "--dump-dom"))
    return builder.root


def screenshot(tmp_path: Path, page: Path, size: tuple[int, int]) -> np.ndarray:
    from PIL import Image

    png = tmp_path / f"{page.stem}.png"
    chromium(tmp_path, page.as_uri(), f"--screenshot={png}", f"--window-size={size[0]},{size[1]}")
    return np.asarray(Image.open(png).convert("RGB"), dtype=np.int16)


def pixels_near(image: np.ndarray, color: str, tolerance: int = 24) -> int:
    rgb = np.array([int(color[k : k + 2], 16) for k in (1, 3, 5)])
    return int((np.abs(image - rgb).max(axis=2) <= tolerance).sum())


def assert_shows(cell: Node, key: str, value: Any, shown_in: str | None = None) -> None:
    """The cell holds the value exactly in data-value and shows it (in itself or in its child
    ``shown_in``) rounded as its column does."""
    value = math.nan if value is None else float(value)
    raw = float(cell.attrs["data-value"])
    shown = (cell.one(shown_in) if shown_in else cell).text().strip()
    if math.isnan(value):
        assert math.isnan(raw) and shown == "–", (key, shown)
        return
    assert raw == value, key
    digits, scale = SHOWN[key]
    number = float(shown.replace(",", "").replace("%", "").replace("−", "-"))
    assert abs(number - value * scale) <= 0.5 * 10**-digits * (1 + 1e-9), (key, shown, value)
    assert shown.endswith("%") == (scale == 100), (key, shown)


def series_points(chart: Node) -> list[np.ndarray]:
    lines = chart.find("polyline", class_="series")
    return [np.array([[float(v) for v in p.split(",")] for p in line.attrs["points"].split()]) for line in lines]


def assert_plots(points: np.ndarray, values: np.ndarray) -> None:
    """The chart's y coordinates are a falling straight-line map of the values (up is more)."""
    assert len(points) == len(values)
    assert np.all(np.diff(points[:, 0]) > 0)
    slope, offset = np.polyfit(values, points[:, 1], 1)
    assert slope < 0
    assert np.max(np.abs(offset + slope * values - points[:, 1])) < 0.2  # coordinates are kept to 0.1


# -- a batch


@needs_chromium
def test_batch_report_shows_the_stats_sorted_by_sharpe(tmp_path: Path) -> None:
    batch = make_batch(2, texts=NASTY)
    batch["stats"]["sharpe"] = [0.4, 1.7]  # the second first
    page = tmp_path / "batch.html"
    write_report(page, **batch)
    dom = rendered(tmp_path, page)

    assert dom.one("head").one("title").text() == "zephlar report"  # no script of the texts ran
    assert len(dom.find("script")) == 1
    summary = dom.one("table", id="summary")
    rows = summary.one("tbody").find("tr")
    assert [row.attrs["data-index"] for row in rows] == ["1", "0"]
    for row in rows:
        i = int(row.attrs["data-index"])
        assert row.attrs["data-fingerprint"] == batch["stats"]["fingerprint"][i]
        assert row.one("td", data_key="text").text() == NASTY[i]
        assert row.one("td", data_key="status").text() == "ok"
        for key in [*STATS, "max_pool_correlation"]:
            assert_shows(row.one("td", data_key=key), key, batch["stats"][key][i])

    # The heatmap: both alphas, best first, with their PnL correlation over common days.
    cells = dom.one(id="correlation-heatmap").find("rect", class_="cell")
    assert [(c.attrs["data-row"], c.attrs["data-col"]) for c in cells] == [("1", "1"), ("1", "0"), ("0", "1"), ("0", "0")]
    pnl = batch["pnl"]
    both = np.isfinite(pnl).all(axis=1)
    want = np.corrcoef(pnl[both, 0], pnl[both, 1])[0, 1]
    values = [float(c.attrs["data-value"]) for c in cells]
    assert values[0] == values[3] == 1.0
    assert values[1] == values[2] == pytest.approx(want, abs=1e-12)

    # The cumulative PnL of each, best first.
    lines = series_points(dom.one(id="cumulative-pnl"))
    for points, i in zip(lines, [1, 0]):
        assert_plots(points, np.cumsum(pnl[np.isfinite(pnl[:, i]), i]))


@needs_chromium
@pytest.mark.parametrize(
    "query, key, descending",
    [
        ("?sort=turnover&order=asc", "turnover", False),
        ("?sort=ic", "ic", True),  # a number column sorts high to low first; NaN stays last
        ("?sort=text", "text", False),
        ("?sort=sharpe&order=asc", "sharpe", False),
    ],
)
def test_summary_sorts_by_a_clicked_column(tmp_path: Path, query: str, key: str, descending: bool) -> None:
    batch = make_batch(7, seed=3, texts=[f"{name}(close)" for name in "rank zscore abs sign log sqrt delta".split()])
    stats = batch["stats"]
    stats["turnover"][2] = stats["turnover"][5]  # a tie keeps the earlier order
    stats["sharpe"][4] = math.nan
    page = tmp_path / "batch.html"
    write_report(page, **batch)

    def by_sharpe(i: int) -> tuple[bool, float]:
        value = stats["sharpe"][i]
        return (math.isnan(value), -value if not math.isnan(value) else 0.0)

    before = sorted(range(7), key=by_sharpe)
    if key == "text":
        want = sorted(before, key=lambda i: batch["texts"][i])
    else:
        valid = [i for i in before if not math.isnan(stats[key][i])]
        want = sorted(valid, key=lambda i: -stats[key][i] if descending else stats[key][i])
        want += [i for i in before if math.isnan(stats[key][i])]

    summary = rendered(tmp_path, page, query).one("table", id="summary")
    assert [int(row.attrs["data-index"]) for row in summary.one("tbody").find("tr")] == want
    assert summary.attrs["data-sort"] == key
    assert summary.attrs["data-order"] == ("desc" if descending else "asc")
    assert summary.one("th", data_key=key).attrs["aria-sort"] == ("descending" if descending else "ascending")


@needs_chromium
def test_batch_screenshot_shows_charts_and_heatmap(tmp_path: Path) -> None:
    batch = make_batch(25, seed=5)
    batch["stats"]["ok"][3] = False
    batch["stats"]["error"][3] = "unknown field 'clsoe'"
    batch["stats"]["sharpe"][3] = math.nan
    page = tmp_path / "many.html"
    write_report(page, **batch)
    image = screenshot(tmp_path, page, (1400, 2600))
    assert pixels_near(image, "#1f5fa8") > 400  # the best alpha's cumulative PnL line
    assert pixels_near(image, "#d9730d") > 400  # the second's
    assert pixels_near(image, "#b2182b", 6) >= HEATMAP_SIZE * 18 * 18  # the heatmap's diagonal of ones
    dom = rendered(tmp_path, page)
    heatmap = dom.one(id="correlation-heatmap")
    assert len(heatmap.find("rect", class_="cell")) == HEATMAP_SIZE**2
    shown = {int(c.attrs["data-row"]) for c in heatmap.find("rect", class_="cell")}
    sharpe = np.array(batch["stats"]["sharpe"])
    assert 3 not in shown and shown == set(np.argsort(-np.nan_to_num(sharpe, nan=-np.inf))[:HEATMAP_SIZE].tolist())
    failed = dom.one("tr", data_index="3").one("td", data_key="status")
    assert failed.text() == "unknown field 'clsoe'" and "error" in failed.attrs["class"]


# -- one alpha


@needs_chromium
def test_single_alpha_report(tmp_path: Path) -> None:
    batch = make_batch(1, texts=[NASTY[1]])
    page = tmp_path / "one.html"
    write_report(page, **batch)
    dom = rendered(tmp_path, page)

    assert dom.one(id="alpha-text").text() == NASTY[1]
    assert dom.one(id="alpha-canonical").text() == batch["canonical"][0]
    assert not dom.find(id="summary") and not dom.find(id="correlation-heatmap")
    figures = dom.one(id="figures")
    for key in [*STATS, "max_pool_correlation"]:
        assert_shows(figures.one(data_stat=key), key, batch["stats"][key][0], shown_in="dd")

    yearly = dom.one("table", id="yearly")
    rows = yearly.one("tbody").find("tr")
    assert [int(row.attrs["data-year"]) for row in rows] == batch["yearly"]["year"]
    for k, row in enumerate(rows):
        for key in STATS:
            assert_shows(row.one("td", data_key=key), key, batch["yearly"][key][k])
    total = yearly.one("tfoot").one("tr")
    for key in STATS:
        assert_shows(total.one("td", data_key=key), key, batch["stats"][key][0])

    pnl = batch["pnl"][:, 0]
    cumulative = np.cumsum(pnl[np.isfinite(pnl)])
    (line,) = series_points(dom.one(id="cumulative-pnl"))
    assert_plots(line, cumulative)
    (line,) = series_points(dom.one(id="drawdown"))
    assert_plots(line, np.minimum(0.0, cumulative - np.maximum.accumulate(np.maximum(cumulative, 0.0))))

    image = screenshot(tmp_path, page, (1200, 1500))
    assert pixels_near(image, "#1f5fa8") > 600  # the cumulative PnL line
    assert pixels_near(image, "#e9bab5", 10) > 5_000  # the drawdown's area, the loss colour at 35%
    assert (image.min(axis=2) < 128).sum() > 5_000  # text


@needs_chromium
def test_failed_alpha_and_empty_charts(tmp_path: Path) -> None:
    batch = make_batch(1)
    batch["pnl"][:] = np.nan
    batch["stats"].update(ok=[False], error=["a <syntax> error & more"], sharpe=[math.nan], days=[0])
    batch["yearly"] = {name: [] for name in batch["yearly"]}
    batch["canonical"] = None
    page = tmp_path / "failed.html"
    write_report(page, **batch)
    dom = rendered(tmp_path, page)
    assert dom.one(id="alpha-error").text() == "a <syntax> error & more"
    assert not dom.find(id="alpha-canonical")
    for chart in ("cumulative-pnl", "drawdown"):
        assert dom.one(id=chart).one("text", class_="empty").text() == "no days"
    assert dom.one("table", id="yearly").one("tbody").find("tr") == []


# -- without a browser


@pytest.mark.parametrize(
    "change, error",
    [
        (lambda b: b["stats"].pop("sharpe"), "sharpe"),
        (lambda b: b["yearly"].pop("index"), "index"),
        (lambda b: b["stats"]["turnover"].pop(), "one value per text"),
        (lambda b: b.update(pnl=b["pnl"][:-1]), "pnl must be"),
        (lambda b: b.update(pnl=b["pnl"][:, :1]), "pnl must be"),
        (lambda b: b.update(canonical=["x"]), "canonical"),
        (lambda b: b.update(correlations=np.eye(3)), "correlations"),
    ],
)
def test_rejects_data_that_does_not_fit(tmp_path: Path, change: Any, error: str) -> None:
    batch = make_batch(2)
    change(batch)
    with pytest.raises(ValueError, match=error):
        write_report(tmp_path / "r.html", **batch)
    assert not (tmp_path / "r.html").exists()


def test_pnl_correlations_over_common_days() -> None:
    rng = np.random.default_rng(9)
    pnl = rng.normal(size=(50, 5))
    pnl[:10, 0] = np.nan
    pnl[30:, 1] = np.nan
    pnl[:, 2] = 7.0  # constant: no correlation
    pnl[:49, 3] = np.nan  # one day only
    pnl[:, 4] = np.inf  # never a finite day
    got = pnl_correlations(pnl)
    both = np.isfinite(pnl[:, 0]) & np.isfinite(pnl[:, 1])
    assert got[0, 1] == got[1, 0] == pytest.approx(np.corrcoef(pnl[both, 0], pnl[both, 1])[0, 1], abs=1e-12)
    assert got[0, 0] == pytest.approx(1.0) and got[1, 1] == pytest.approx(1.0)
    assert np.isnan(got[2]).all() and np.isnan(got[:, 2]).all()
    assert np.isnan(got[3]).all() and np.isnan(got[4]).all()


def test_given_correlations_are_the_heatmaps(tmp_path: Path) -> None:
    batch = make_batch(3)
    matrix = np.array([[1.0, 0.25, -0.5], [0.25, 1.0, np.nan], [-0.5, np.nan, 1.0]])
    page = tmp_path / "r.html"
    write_report(page, **batch, correlations=matrix)
    builder = TreeBuilder()
    builder.feed(page.read_text(encoding="utf-8"))
    for cell in builder.root.one(id="correlation-heatmap").find("rect", class_="cell"):
        want = matrix[int(cell.attrs["data-row"]), int(cell.attrs["data-col"])]
        got = float(cell.attrs["data-value"])
        assert got == want or (math.isnan(got) and math.isnan(want))


# -- matplotlib


@pytest.mark.parametrize("count", [1, 3])
def test_plot_renders_with_agg(tmp_path: Path, count: int) -> None:
    matplotlib = pytest.importorskip("matplotlib")
    from PIL import Image

    matplotlib.use("Agg")
    batch = make_batch(count)
    png = tmp_path / "plot.png"
    figure = plot(batch["stats"], batch["pnl"], batch["dates"], texts=batch["texts"], path=png)
    assert len(figure.axes) == (2 if count == 1 else 1)
    lines = figure.axes[0].get_lines()
    best = int(np.nanargmax(batch["stats"]["sharpe"]))
    finite = np.isfinite(batch["pnl"][:, best])
    np.testing.assert_allclose(lines[0].get_ydata(), np.cumsum(batch["pnl"][finite, best]))
    image = np.asarray(Image.open(png).convert("RGB"), dtype=np.int16)
    assert image.shape == (600 if count == 1 else 500, 1000, 3)
    assert pixels_near(image, "#1f5fa8", 40) > 500
    if count == 1:
        assert pixels_near(image, "#c0392b", 40) > 300  # the drawdown's line


def test_plot_without_matplotlib_names_the_extra(monkeypatch: pytest.MonkeyPatch) -> None:
    for name in [m for m in sys.modules if m == "matplotlib" or m.startswith("matplotlib.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # import matplotlib now raises ImportError
    batch = make_batch(1)
    with pytest.raises(ImportError, match=r"zephlar\[plot\]"):
        plot(batch["stats"], batch["pnl"], batch["dates"])


@needs_chromium
def test_report_of_a_real_simulation_matches_its_stats(tmp_path: Path) -> None:
    panel = zephlar.Panel.synthetic(160, 30, seed=3)
    texts = ["rank(-ts_delta(close, 5))", "-ts_corr(rank(open), rank(volume), 10)", "ts_mean(close"]
    result = zephlar.simulate(texts, panel, zephlar.Settings(decay=2, neutralization="sector", truncation=0.1))
    page = tmp_path / "simulated.html"
    result.report(page)
    stats = result.stats.to_pydict()
    rows = rendered(tmp_path, page).one("table", id="summary").one("tbody").find("tr")
    assert len(rows) == 3
    for row in rows:
        i = int(row.attrs["data-index"])
        assert row.one("td", data_key="text").text() == texts[i]
        if stats["ok"][i]:
            for key in ("sharpe", "turnover", "max_drawdown", "annual_return"):
                assert_shows(row.one("td", data_key=key), key, stats[key][i])
    image = screenshot(tmp_path, page, (1280, 1600))
    assert (image < 200).any(axis=2).sum() > 5000  # charts and tables drawn, not a blank page
