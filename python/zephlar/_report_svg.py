"""The report's charts as inline SVG: lines of cumulative PnL and drawdown, and the correlation heatmap."""

from __future__ import annotations

import math
from typing import Any

import numpy as np

from ._report_format import POOL_COLUMN, clip, escape, raw_value, shown_value

COLORS = ["#1f5fa8", "#d9730d", "#2e8540", "#8e44ad", "#b8860b"]
LOSS = "#c0392b"
_WIDTH, _HEIGHT = 860, 260
_LEFT, _RIGHT, _TOP, _BOTTOM = 72, 16, 14, 30


def chart(
    chart_id: str,
    caption: str,
    series: list[tuple[str, np.ndarray, np.ndarray, str]],
    *,
    area: bool = False,
) -> str:
    """A line chart of series (label, dates, values, color) on shared axes."""
    shown = [s for s in series if len(s[1])]
    out = [f'<figure id="{chart_id}" class="chart">', f"<figcaption>{escape(caption)}</figcaption>"]
    out.append(
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{_WIDTH}" height="{_HEIGHT}" '
        f'viewBox="0 0 {_WIDTH} {_HEIGHT}" role="img" aria-label="{escape(caption)}">'
    )
    if not shown:
        out.append(f'<text class="empty" x="{_WIDTH / 2}" y="{_HEIGHT / 2}" text-anchor="middle">no days</text>')
        out.append("</svg></figure>")
        return "\n".join(out)
    x_low = min(int(s[1][0].astype(np.int64)) for s in shown)
    x_high = max(int(s[1][-1].astype(np.int64)) for s in shown)
    y_low = min(0.0, *(float(np.min(s[2])) for s in shown))
    y_high = max(0.0, *(float(np.max(s[2])) for s in shown))
    ticks = _ticks(y_low, y_high)
    y_low, y_high = min(y_low, ticks[0]), max(y_high, ticks[-1])
    if x_high == x_low:
        x_high = x_low + 1
    plot_w, plot_h = _WIDTH - _LEFT - _RIGHT, _HEIGHT - _TOP - _BOTTOM

    def x_of(days: Any) -> Any:
        return _LEFT + (np.asarray(days, dtype=np.float64) - x_low) * plot_w / (x_high - x_low)

    def y_of(values: Any) -> Any:
        return _TOP + (y_high - np.asarray(values, dtype=np.float64)) * plot_h / (y_high - y_low)

    out.append('<g class="axes">')
    for tick in ticks:
        y = float(y_of(tick))
        line_class = "zero" if tick == 0 else "grid"
        out.append(f'<line class="{line_class}" x1="{_LEFT}" x2="{_WIDTH - _RIGHT}" y1="{y:.1f}" y2="{y:.1f}"/>')
        out.append(f'<text class="tick" x="{_LEFT - 6}" y="{y + 4:.1f}" text-anchor="end">{short_number(tick)}</text>')
    for day, label in _date_ticks(x_low, x_high):
        x = float(x_of(day))
        out.append(f'<line class="grid" x1="{x:.1f}" x2="{x:.1f}" y1="{_TOP}" y2="{_HEIGHT - _BOTTOM}"/>')
        out.append(f'<text class="tick" x="{x:.1f}" y="{_HEIGHT - 10}" text-anchor="middle">{label}</text>')
    out.append("</g>")
    for label, when, values, color in shown:
        xs, ys = x_of(when.astype(np.int64)), y_of(values)
        points = " ".join(f"{x:.1f},{y:.1f}" for x, y in zip(xs.tolist(), ys.tolist()))
        if area:
            zero = float(y_of(0.0))
            out.append(
                f'<path class="area" fill="{color}" fill-opacity="0.35" stroke="none" '
                f'd="M{xs[0]:.1f},{zero:.1f} L{points} L{xs[-1]:.1f},{zero:.1f} Z"/>'
            )
        out.append(
            f'<polyline class="series" data-label="{escape(label)}" fill="none" stroke="{color}" '
            f'stroke-width="1.6" points="{points}"><title>{escape(label)}</title></polyline>'
        )
    if len(shown) > 1:
        for k, (label, _, _, color) in enumerate(shown):
            y = _TOP + 12 + 16 * k
            out.append(
                f'<g class="legend"><rect x="{_LEFT + 10}" y="{y - 9}" width="12" height="4" fill="{color}"/>'
                f'<text x="{_LEFT + 28}" y="{y - 3}">{escape(label)}</text></g>'
            )
    out.append("</svg></figure>")
    return "\n".join(out)


def heatmap(indices: list[int], matrix: np.ndarray, texts: list[str]) -> str:
    n = len(indices)
    cell = max(18, min(44, 520 // max(n, 1)))
    label_w, top = 44, 30
    size_w, size_h = label_w + n * cell + 110, top + n * cell + 10
    out = ['<figure id="correlation-heatmap" class="chart">', "<figcaption>PnL correlation</figcaption>"]
    out.append(
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{size_w}" height="{size_h}" '
        f'viewBox="0 0 {size_w} {size_h}" role="img" aria-label="PnL correlation heatmap">'
    )
    if n == 0:
        out.append('<text class="empty" x="10" y="20">no alpha with a Sharpe ratio</text>')
    for a, i in enumerate(indices):
        y = top + a * cell + cell / 2 + 4
        out.append(f'<text class="tick" x="{label_w - 6}" y="{y:.1f}" text-anchor="end">#{i + 1}</text>')
        x = label_w + a * cell + cell / 2
        out.append(f'<text class="tick" x="{x:.1f}" y="{top - 8}" text-anchor="middle">#{i + 1}</text>')
    for a, i in enumerate(indices):
        for b, j in enumerate(indices):
            value = float(matrix[a, b])
            tip = f"#{i + 1} {clip(texts[i])} / #{j + 1} {clip(texts[j])}: {shown_value(POOL_COLUMN, value)}"
            x, y = label_w + b * cell, top + a * cell
            out.append(
                f'<rect class="cell" data-row="{i}" data-col="{j}" data-value="{raw_value(value)}" x="{x}" y="{y}" '
                f'width="{cell}" height="{cell}" fill="{_diverging(value)}"><title>{escape(tip)}</title></rect>'
            )
            if n <= 12 and value == value:
                ink = "#fff" if abs(value) > 0.6 else "#222"
                out.append(
                    f'<text class="value" x="{x + cell / 2:.1f}" y="{y + cell / 2 + 4:.1f}" '
                    f'text-anchor="middle" fill="{ink}">{value:.2f}</text>'
                )
    # The colour scale.
    x0 = label_w + n * cell + 30
    for step in range(20):
        shade = _diverging(1 - step / 9.5)
        out.append(f'<rect class="scale" x="{x0}" y="{top + step * 8}" width="16" height="8" fill="{shade}"/>')
    for label, at in (("+1", 0.0), ("0", 9.5), ("−1", 20.0)):
        out.append(f'<text class="tick" x="{x0 + 22}" y="{top + at * 8 + 4:.0f}">{label}</text>')
    out.append("</svg></figure>")
    return "\n".join(out)


def _diverging(value: float) -> str:
    """Blue through white to red over [-1, 1]; grey for NaN."""
    if value != value:
        return "#bbbbbb"
    t = max(-1.0, min(1.0, value))
    low, mid, high = (33, 102, 172), (247, 247, 247), (178, 24, 43)
    end = high if t >= 0 else low
    t = abs(t)
    rgb = [round(m + (e - m) * t) for m, e in zip(mid, end)]
    return "#" + "".join(f"{c:02x}" for c in rgb)


def _ticks(low: float, high: float) -> list[float]:
    """About five round values covering [low, high]."""
    if high <= low:
        high = low + 1.0
    raw = (high - low) / 5
    power = 10 ** math.floor(math.log10(raw))
    step = next(m * power for m in (1, 2, 2.5, 5, 10) if m * power >= raw)
    first = math.floor(low / step) * step
    ticks, value = [], first
    while value < high + step * 0.999:
        ticks.append(round(value / step) * step)
        value += step
    return ticks


def _date_ticks(low: int, high: int) -> list[tuple[int, str]]:
    """Year starts (or month starts, for a span under two years) between two days."""
    span = high - low
    unit = "Y" if span > 730 else "M"
    first = np.datetime64(int(low), "D").astype(f"datetime64[{unit}]")
    last = np.datetime64(int(high), "D").astype(f"datetime64[{unit}]")
    marks = np.arange(first, last + 1).astype("datetime64[D]")
    marks = marks[(marks.astype(np.int64) >= low) & (marks.astype(np.int64) <= high)]
    every = max(1, math.ceil(len(marks) / 12))
    marks = marks[::every]
    return [(int(m.astype(np.int64)), str(m)[:4] if unit == "Y" else str(m)[:7]) for m in marks]


def short_number(value: float) -> str:
    """A tick label: 1.5M, -250k, 0."""
    size = abs(value)
    for limit, suffix in ((1e9, "B"), (1e6, "M"), (1e3, "k")):
        if size >= limit:
            return f"{value / limit:g}{suffix}"
    return f"{value:g}"
