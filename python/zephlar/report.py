"""Reports of simulated alphas: one self-contained HTML file, and matplotlib figures.

The HTML file needs no network and no library: its charts are inline SVG drawn here, and a dozen
lines of inline JavaScript sort the summary table when a column header is clicked (or when the page
is opened with ``?sort=<column>&order=asc|desc``). Every element a reader or a test looks for has a
stable id or class: ``#figures``, ``#cumulative-pnl``, ``#drawdown``, ``#yearly``, ``#alpha-text``,
``#alpha-canonical`` for one alpha; ``#summary`` and ``#correlation-heatmap`` for a batch; each
figure and table cell carries its full value in ``data-value``.
"""

from __future__ import annotations

import math
import os
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from ._report_format import (
    POOL_COLUMN,
    STATISTIC_COLUMNS,
    Column,
    as_number,
    clip,
    day_text,
    escape,
    raw_value,
    shown_value,
)
from ._report_svg import COLORS, LOSS, chart, heatmap, short_number

if TYPE_CHECKING:
    from matplotlib.figure import Figure

__all__ = ["write_report", "plot", "pnl_correlations", "HEATMAP_SIZE"]

HEATMAP_SIZE = 20  # the best alphas by Sharpe whose PnL correlations the heatmap shows

STAT_KEYS = [column.key for column in STATISTIC_COLUMNS]


def write_report(
    path: str | os.PathLike[str],
    *,
    stats: Mapping[str, Sequence[Any]],
    yearly: Mapping[str, Sequence[Any]],
    pnl: np.ndarray,
    dates: np.ndarray,
    texts: Sequence[str],
    canonical: Sequence[str | None] | None = None,
    correlations: np.ndarray | None = None,
    title: str = "zephlar report",
) -> None:
    """Writes one self-contained HTML report of K simulated alphas.

    stats: columns of K values each: fingerprint, ok, error and the statistics (days, total_pnl,
        annual_return, sharpe, turnover, max_drawdown, margin_bps, ic, rank_ic, long_count,
        short_count, max_pool_correlation); other columns (such as text) are not read.
    yearly: columns of one row per alpha and calendar year: index (the alpha's position, 0 to K-1),
        year and the same statistics.
    pnl: float64 (len(dates), K), the daily PnL; NaN where a date is no day of the simulation.
    dates: datetime64[D] (or int64 days since 1970-01-01), increasing.
    texts: each alpha as written; canonical: each one's normal form, where known.
    correlations: (K, K) PnL correlations, if already computed; else computed for the heatmap.

    One alpha gets its figures, its cumulative PnL and drawdown charts, its yearly table, its text
    and normal form; a batch gets a summary table (sorted by Sharpe, sortable by any column), the
    cumulative PnL of its best five and the correlation heatmap of its best HEATMAP_SIZE.
    """
    data = _Batch.build(stats, yearly, pnl, dates, texts, canonical, correlations)
    body = _single(data) if data.count == 1 else _batch(data)
    period = f"{day_text(data.dates[0])} to {day_text(data.dates[-1])}" if len(data.dates) else "no dates"
    page = (
        '<!doctype html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
        '<meta name="viewport" content="width=device-width, initial-scale=1">\n'
        f"<title>{escape(title)}</title>\n<style>{_CSS}</style>\n</head>\n<body>\n"
        f"<h1>{escape(title)}</h1>\n"
        f'<p class="period">{data.count} alpha{"s" if data.count != 1 else ""}, {period}</p>\n'
        f"{body}\n<script>{_SORT_SCRIPT}</script>\n</body>\n</html>\n"
    )
    Path(path).write_text(page, encoding="utf-8")


def pnl_correlations(pnl: np.ndarray) -> np.ndarray:
    """Pairwise Pearson correlations of PnL columns over the dates where both are finite.

    NaN where two series share fewer than two such dates or one of them is constant there.
    """
    values = np.asarray(pnl, dtype=np.float64)
    k = values.shape[1]
    valid = np.isfinite(values)
    out = np.full((k, k), np.nan)
    for i in range(k):
        for j in range(i, k):
            both = valid[:, i] & valid[:, j]
            if both.sum() < 2:
                continue
            x, y = values[both, i], values[both, j]
            dx, dy = x - x.mean(), y - y.mean()
            denominator = math.sqrt(float(dx @ dx) * float(dy @ dy))
            if denominator > 0:
                out[i, j] = out[j, i] = max(-1.0, min(1.0, float(dx @ dy) / denominator))
    return out


# -- the data, checked once


@dataclass
class _Batch:
    count: int
    stats: dict[str, list[Any]]
    yearly: dict[str, list[Any]]
    pnl: np.ndarray
    dates: np.ndarray  # datetime64[D]
    texts: list[str]
    canonical: list[str | None]
    correlations: np.ndarray | None
    order: list[int]  # by Sharpe, best first; NaN last; ties in input order

    @classmethod
    def build(
        cls,
        stats: Mapping[str, Sequence[Any]],
        yearly: Mapping[str, Sequence[Any]],
        pnl: np.ndarray,
        dates: np.ndarray,
        texts: Sequence[str],
        canonical: Sequence[str | None] | None,
        correlations: np.ndarray | None,
    ) -> _Batch:
        count = len(texts)
        wanted = ["fingerprint", "ok", "error", *STAT_KEYS, POOL_COLUMN.key]
        missing = [name for name in wanted if name not in stats]
        if missing:
            raise ValueError(f"stats lacks the columns {missing}")
        columns = {name: list(stats[name]) for name in wanted}
        if any(len(column) != count for column in columns.values()):
            raise ValueError(f"every stats column needs one value per text ({count})")
        missing = [name for name in ["index", "year", *STAT_KEYS] if name not in yearly]
        if missing:
            raise ValueError(f"yearly lacks the columns {missing}")
        years = {name: list(yearly[name]) for name in ["index", "year", *STAT_KEYS]}
        if len({len(column) for column in years.values()}) > 1:
            raise ValueError("the yearly columns differ in length")
        days = _as_days(dates)
        values = np.asarray(pnl, dtype=np.float64)
        if values.ndim != 2 or values.shape != (len(days), count):
            raise ValueError(f"pnl must be (dates, alphas) = ({len(days)}, {count}), not {values.shape}")
        forms: list[str | None] = list(canonical) if canonical is not None else [None] * count
        if len(forms) != count:
            raise ValueError("canonical needs one entry per text")
        if correlations is not None:
            correlations = np.asarray(correlations, dtype=np.float64)
            if correlations.shape != (count, count):
                raise ValueError(f"correlations must be ({count}, {count})")
        order = _by_sharpe(columns["sharpe"])
        return cls(count, columns, years, values, days, list(texts), forms, correlations, order)


# -- one alpha


def _single(data: _Batch) -> str:
    parts = ['<section id="alpha" data-index="0">']
    fingerprint = escape(str(data.stats["fingerprint"][0] or ""))
    parts.append(f'<h2>Alpha <span class="fingerprint">{fingerprint}</span></h2>')
    parts.append(f'<pre id="alpha-text" class="alpha-text">{escape(data.texts[0])}</pre>')
    if data.canonical[0] is not None:
        parts.append('<h3>Normal form</h3>')
        parts.append(f'<pre id="alpha-canonical" class="alpha-text">{escape(data.canonical[0])}</pre>')
    if not data.stats["ok"][0]:
        parts.append(f'<p id="alpha-error" class="error">{escape(str(data.stats["error"][0] or "failed"))}</p>')
    parts.append('<dl id="figures">')
    for column in [*STATISTIC_COLUMNS, POOL_COLUMN]:
        value = data.stats[column.key][0]
        parts.append(
            f'<div class="figure" data-stat="{column.key}" data-value="{raw_value(value)}" '
            f'title="{escape(column.tip)}">'
            f"<dt>{escape(column.title)}</dt><dd>{escape(shown_value(column, value))}</dd></div>"
        )
    parts.append("</dl>")
    when, cumulative, drawdown = _cumulative(data.pnl[:, 0], data.dates)
    parts.append(chart("cumulative-pnl", "Cumulative PnL ($)", [("PnL", when, cumulative, COLORS[0])]))
    losses = [("drawdown", when, -drawdown, LOSS)]
    parts.append(chart("drawdown", "Drawdown from the peak ($)", losses, area=True))
    parts.append(_yearly_table(data, 0))
    parts.append("</section>")
    return "\n".join(parts)


def _yearly_table(data: _Batch, index: int) -> str:
    rows = [k for k, owner in enumerate(data.yearly["index"]) if int(owner) == index]
    rows.sort(key=lambda k: int(data.yearly["year"][k]))
    head = "".join(f'<th title="{escape(c.tip)}">{escape(c.title)}</th>' for c in STATISTIC_COLUMNS)
    out = ["<h3>By year</h3>", '<table id="yearly" class="stats">']
    out.append(f"<thead><tr><th>Year</th>{head}</tr></thead>\n<tbody>")
    for k in rows:
        year = int(data.yearly["year"][k])
        cells = "".join(_cell(c, data.yearly[c.key][k]) for c in STATISTIC_COLUMNS)
        out.append(f'<tr data-year="{year}"><th>{year}</th>{cells}</tr>')
    cells = "".join(_cell(c, data.stats[c.key][index]) for c in STATISTIC_COLUMNS)
    out.append(f'</tbody>\n<tfoot><tr data-year="all"><th>All</th>{cells}</tr></tfoot>\n</table>')
    return "\n".join(out)


# -- a batch


def _batch(data: _Batch) -> str:
    best = [i for i in data.order if data.stats["ok"][i] and not math.isnan(as_number(data.stats["sharpe"][i]))]
    parts = ['<h2>Summary</h2>', _summary_table(data)]
    lines = []
    for k, i in enumerate(best[:5]):
        when, cumulative, _ = _cumulative(data.pnl[:, i], data.dates)
        lines.append((f"#{i + 1}", when, cumulative, COLORS[k]))
    parts.append("<h2>Cumulative PnL of the best by Sharpe</h2>")
    parts.append(chart("cumulative-pnl", "Cumulative PnL ($)", lines))
    top = best[:HEATMAP_SIZE]
    parts.append(f"<h2>PnL correlations of the best {len(top)} by Sharpe</h2>")
    if data.correlations is not None:
        matrix = data.correlations[np.ix_(top, top)]
    else:
        matrix = pnl_correlations(data.pnl[:, top]) if top else np.empty((0, 0))
    parts.append(heatmap(top, matrix, data.texts))
    return "\n".join(parts)


def _summary_table(data: _Batch) -> str:
    columns = [*STATISTIC_COLUMNS, POOL_COLUMN]
    head = (
        '<th data-key="index" title="position in the batch">#</th>'
        '<th data-key="text" data-type="text">Alpha</th>'
        '<th data-key="status" data-type="text">Status</th>'
        + "".join(f'<th data-key="{c.key}" title="{escape(c.tip)}">{escape(c.title)}</th>' for c in columns)
    )
    out = [
        '<table id="summary" class="stats sortable" data-sort="sharpe" data-order="desc">',
        f"<thead><tr>{head}</tr></thead>",
        "<tbody>",
    ]
    for i in data.order:
        ok = bool(data.stats["ok"][i])
        status = "ok" if ok else str(data.stats["error"][i] or "failed")
        text = data.texts[i]
        out.append(
            f'<tr data-index="{i}" data-fingerprint="{escape(str(data.stats["fingerprint"][i] or ""))}">'
            f'<td data-key="index" data-value="{i + 1}">{i + 1}</td>'
            f'<td data-key="text" data-value="{escape(text)}" class="text"><code>{escape(text)}</code></td>'
            f'<td data-key="status" data-value="{escape(status)}" class="{"ok" if ok else "error"}">'
            f"{escape(status)}</td>"
            + "".join(_cell(c, data.stats[c.key][i]) for c in columns)
            + "</tr>"
        )
    out.append("</tbody>\n</table>")
    return "\n".join(out)


def _cell(column: Column, value: Any) -> str:
    return f'<td data-key="{column.key}" data-value="{raw_value(value)}">{escape(shown_value(column, value))}</td>'


# -- series


def _as_days(dates: Any) -> np.ndarray:
    days = np.asarray(dates)
    return days.astype("datetime64[D]") if days.dtype.kind == "M" else days.astype(np.int64).view("datetime64[D]")


def _by_sharpe(sharpe: Sequence[Any]) -> list[int]:
    """Positions best first; NaN last; ties in input order."""
    values = [as_number(value) for value in sharpe]

    def rank(i: int) -> tuple[bool, float]:
        return (True, 0.0) if math.isnan(values[i]) else (False, -values[i])

    return sorted(range(len(values)), key=rank)


def _cumulative(pnl: np.ndarray, dates: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The days of the simulation (finite PnL), the cumulative PnL on them and the drawdown from its
    peak (the peak counted from zero, so an alpha that starts by losing is in drawdown at once)."""
    finite = np.isfinite(pnl)
    cumulative = np.cumsum(pnl[finite])
    peak = np.maximum.accumulate(np.maximum(cumulative, 0.0)) if len(cumulative) else cumulative
    return dates[finite], cumulative, peak - cumulative


_CSS = """
body { font: 14px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif; color: #1d2330; margin: 24px 32px;
  background: #fff; }
h1 { font-size: 22px; margin: 0 0 4px; } h2 { font-size: 17px; margin: 28px 0 8px; }
h3 { font-size: 15px; margin: 18px 0 6px; }
.period { color: #5b6475; margin: 0 0 12px; }
.fingerprint { font: 12px ui-monospace, monospace; color: #5b6475; font-weight: normal; }
pre.alpha-text { background: #f4f6fa; border: 1px solid #dde2ea; border-radius: 4px; padding: 8px 10px;
  white-space: pre-wrap; word-break: break-word; font: 13px ui-monospace, "DejaVu Sans Mono", monospace; }
.error { color: #b3261e; }
#figures { display: flex; flex-wrap: wrap; gap: 8px; margin: 12px 0; }
#figures .figure { border: 1px solid #dde2ea; border-radius: 4px; padding: 6px 12px; min-width: 92px; }
#figures dt { font-size: 12px; color: #5b6475; } #figures dd { margin: 0; font-size: 18px; font-weight: 600; }
figure.chart { margin: 12px 0; } figure.chart figcaption { font-weight: 600; margin-bottom: 4px; }
svg text { font: 11px system-ui, sans-serif; fill: #444; }
svg .grid { stroke: #e3e7ee; stroke-width: 1; } svg .zero { stroke: #8a93a3; stroke-width: 1; }
table.stats { border-collapse: collapse; font-size: 13px; font-variant-numeric: tabular-nums; }
table.stats th, table.stats td { padding: 3px 8px; border-bottom: 1px solid #e6e9ef; text-align: right; }
table.stats thead th { background: #f4f6fa; border-bottom: 2px solid #cfd5df; white-space: nowrap; }
table.stats tfoot th, table.stats tfoot td { font-weight: 600; border-top: 2px solid #cfd5df; }
table.stats td.text { text-align: left; max-width: 420px; }
table.stats th[data-type="text"] { text-align: left; }
table.stats td.text code { white-space: pre-wrap; word-break: break-word; font-size: 12px; }
table.stats td.ok { color: #2e7d32; text-align: left; } table.stats td.error { text-align: left; }
table.sortable thead th { cursor: pointer; user-select: none; }
table.sortable thead th[aria-sort="descending"]::after { content: " ▼"; font-size: 10px; }
table.sortable thead th[aria-sort="ascending"]::after { content: " ▲"; font-size: 10px; }
"""

# Click a header: numbers sort high to low first, text A to Z first; a second click reverses. NaN
# stays last either way. ?sort=<key>&order=<asc|desc> clicks the same way once the page loads.
_SORT_SCRIPT = """
(function () {
  var table = document.getElementById("summary");
  if (!table) return;
  function value(row, key, text) {
    var v = row.querySelector('td[data-key="' + key + '"]').getAttribute("data-value");
    return text ? v : parseFloat(v);
  }
  function sort(th) {
    var key = th.getAttribute("data-key"), text = th.getAttribute("data-type") === "text";
    var first = text ? "asc" : "desc", sign, body = table.tBodies[0];
    var order = table.dataset.sort !== key ? first : (table.dataset.order === "asc" ? "desc" : "asc");
    sign = order === "asc" ? 1 : -1;
    var rows = Array.prototype.slice.call(body.rows).map(function (row, i) {
      return { row: row, v: value(row, key, text), i: i };
    });
    rows.sort(function (a, b) {
      var an = !text && isNaN(a.v), bn = !text && isNaN(b.v);
      if (an || bn) return an === bn ? a.i - b.i : (an ? 1 : -1);
      var c = text ? a.v.localeCompare(b.v) : a.v - b.v;
      return c ? sign * c : a.i - b.i;
    });
    rows.forEach(function (r) { body.appendChild(r.row); });
    table.dataset.sort = key; table.dataset.order = order;
    Array.prototype.forEach.call(table.tHead.rows[0].cells, function (h) { h.removeAttribute("aria-sort"); });
    th.setAttribute("aria-sort", order === "asc" ? "ascending" : "descending");
  }
  Array.prototype.forEach.call(table.tHead.rows[0].cells, function (th) {
    th.addEventListener("click", function () { sort(th); });
  });
  table.querySelector('th[data-key="sharpe"]').setAttribute("aria-sort", "descending");
  var query = new URLSearchParams(location.search), key = query.get("sort");
  var th = key && table.querySelector('th[data-key="' + CSS.escape(key) + '"]');
  if (th) {
    th.click();
    if (query.get("order") && query.get("order") !== table.dataset.order) th.click();
  }
})();
"""


# -- matplotlib


def plot(
    stats: Mapping[str, Sequence[Any]],
    pnl: np.ndarray,
    dates: np.ndarray,
    *,
    texts: Sequence[str] | None = None,
    top: int = 5,
    path: str | os.PathLike[str] | None = None,
) -> Figure:
    """A matplotlib figure of simulated alphas; saved to ``path`` too when one is given.

    One alpha: its cumulative PnL above its drawdown. Several: the cumulative PnL of the ``top``
    best by Sharpe. The figure is built without pyplot, so it needs no display and leaves no global
    state; a notebook shows the returned figure.
    """
    try:
        from matplotlib.figure import Figure
        from matplotlib.ticker import FuncFormatter
    except ImportError as error:
        raise ImportError("plot() needs matplotlib: pip install 'zephlar[plot]'") from error
    values = np.asarray(pnl, dtype=np.float64)
    if values.ndim == 1:
        values = values[:, None]
    days = _as_days(dates)
    if values.shape[0] != len(days):
        raise ValueError(f"pnl has {values.shape[0]} rows for {len(days)} dates")
    count = values.shape[1]
    names = list(texts) if texts is not None else [f"#{i + 1}" for i in range(count)]
    sharpe = [as_number(v) for v in stats["sharpe"]] if "sharpe" in stats else [math.nan] * count
    order = _by_sharpe(sharpe)

    figure = Figure(figsize=(10, 6 if count == 1 else 5), layout="constrained")
    if count == 1:
        above, below = figure.subplots(2, 1, sharex=True, height_ratios=(3, 1.4))
        when, cumulative, drawdown = _cumulative(values[:, 0], days)
        above.plot(when, cumulative, color=COLORS[0], linewidth=1.3)
        above.set_title(clip(names[0], 90), fontsize=10)
        above.set_ylabel("cumulative PnL ($)")
        below.fill_between(when, -drawdown, 0, color=LOSS, alpha=0.35, linewidth=0)
        below.plot(when, -drawdown, color=LOSS, linewidth=1)
        below.set_ylabel("drawdown ($)")
        axes = [above, below]
    else:
        ax = figure.subplots()
        for k, i in enumerate(order[:top]):
            when, cumulative, _ = _cumulative(values[:, i], days)
            label = f"{clip(names[i], 50)} (Sharpe {shown_value(STATISTIC_COLUMNS[0], sharpe[i])})"
            ax.plot(when, cumulative, color=COLORS[k % len(COLORS)], linewidth=1.3, label=label)
        ax.set_ylabel("cumulative PnL ($)")
        ax.set_title(f"Cumulative PnL, best {min(top, count)} of {count} by Sharpe", fontsize=10)
        ax.legend(fontsize=8, loc="upper left")
        axes = [ax]
    for ax in axes:
        ax.yaxis.set_major_formatter(FuncFormatter(lambda value, _: short_number(value)))
        ax.grid(True, color="#e3e7ee")
        ax.axhline(0, color="#8a93a3", linewidth=0.8)
    if path is not None:
        figure.savefig(path, dpi=100)
    return figure
