"""Seeded random panels for the evaluation tests, and the comparisons they use.

A panel's matrices mix continuous values with a few exactly representable ones that repeat (ties,
flat windows, exact sums), NaN and both infinities. Its group fields use -1 for no group, its
vector field holds lists of 0 to 4 elements (NaN and infinities among them), and its universe
leaves a few cells out.
"""

from __future__ import annotations

from dataclasses import dataclass, field, replace
from typing import Any

import numpy as np

MATRIX_FIELDS = ("close", "volume", "returns", "cap")
GROUP_FIELDS = ("sector", "industry")
CODE_FIELD = "codes"  # a matrix of group codes as floats, for matrix-as-group positions
VECTOR_FIELD = "vec"

# Repeating values: exactly representable, so sums and means of them are exact in any order.
TIES = np.array([-2.0, -1.0, -0.5, 0.0, 0.5, 1.0, 1.5, 2.0, 4.0])


@dataclass(frozen=True)
class PanelData:
    dates: np.ndarray
    instruments: list[str]
    matrices: dict[str, np.ndarray]
    groups: dict[str, np.ndarray]
    vectors: dict[str, tuple[np.ndarray, np.ndarray]]
    universe: np.ndarray | None = None
    placeholders: dict[str, Any] = field(default_factory=dict)

    @property
    def shape(self) -> tuple[int, int]:
        return len(self.dates), len(self.instruments)

    def reference_kwargs(self) -> dict[str, Any]:
        return dict(matrices=self.matrices, groups=self.groups, vectors=self.vectors, universe=self.universe)


def random_values(rng: np.random.Generator, shape: tuple[int, ...], *, nan: float = 0.08, inf: float = 0.02,
                  ties: float = 0.3, scale: float = 1.0) -> np.ndarray:
    values = rng.normal(0.0, scale, size=shape)
    pick = rng.random(shape)
    values = np.where(pick < ties, rng.choice(TIES, size=shape), values)
    values = np.where((pick >= ties) & (pick < ties + nan), np.nan, values)
    values = np.where((pick >= ties + nan) & (pick < ties + nan + inf / 2), np.inf, values)
    values = np.where((pick >= ties + nan + inf / 2) & (pick < ties + nan + inf), -np.inf, values)
    return values


def random_vectors(rng: np.random.Generator, cells: int) -> tuple[np.ndarray, np.ndarray]:
    lengths = rng.integers(0, 5, size=cells)
    offsets = np.concatenate([[0], np.cumsum(lengths)]).astype(np.int64)
    values = random_values(rng, (int(offsets[-1]),), nan=0.15, inf=0.05)
    return offsets, values


def random_panel(seed: int, dates: int = 40, instruments: int = 12, *, universe: bool = True) -> PanelData:
    rng = np.random.default_rng(seed)
    shape = (dates, instruments)
    matrices = {name: random_values(rng, shape) for name in MATRIX_FIELDS}
    matrices["volume"] = np.abs(matrices["volume"]) * 3.0  # mostly positive, for log, sqrt, power
    codes = rng.choice([0.0, 1.0, 2.5, -1.0, np.nan, 3.0], size=shape, p=[0.3, 0.25, 0.2, 0.1, 0.05, 0.1])
    matrices[CODE_FIELD] = codes
    groups = {
        "sector": rng.choice([-1, 0, 1, 2, 3], size=shape, p=[0.1, 0.3, 0.3, 0.2, 0.1]).astype(np.int64),
        "industry": rng.choice([-1, 0, 1, 2, 3, 4, 5, 6], size=shape).astype(np.int64),
    }
    vectors = {VECTOR_FIELD: random_vectors(rng, dates * instruments)}
    inside = rng.random(shape) > 0.12 if universe else None
    return PanelData(
        dates=np.datetime64("2020-01-01") + np.arange(dates),
        instruments=[f"I{i:03d}" for i in range(instruments)],
        matrices=matrices,
        groups=groups,
        vectors=vectors,
        universe=inside,
    )


def changed_after(panel: PanelData, row: int, seed: int) -> PanelData:
    """The same panel with every row after `row` drawn anew (fields, vectors and universe)."""
    rng = np.random.default_rng(seed)
    D, N = panel.shape
    tail = (D - row - 1, N)

    def redraw(a: np.ndarray, fresh: np.ndarray) -> np.ndarray:
        b = a.copy()
        b[row + 1 :] = fresh
        return b

    matrices = {name: redraw(a, random_values(rng, tail)) for name, a in panel.matrices.items()}
    groups = {name: redraw(a, rng.integers(-1, 5, size=tail)) for name, a in panel.groups.items()}
    vectors = {}
    for name, (offsets, values) in panel.vectors.items():
        kept = int(offsets[(row + 1) * N])
        new_offsets, new_values = random_vectors(rng, tail[0] * tail[1])
        vectors[name] = (
            np.concatenate([offsets[: (row + 1) * N + 1], kept + new_offsets[1:]]).astype(np.int64),
            np.concatenate([values[:kept], new_values]),
        )
    inside = None if panel.universe is None else redraw(panel.universe, rng.random(tail) > 0.5)
    return replace(panel, matrices=matrices, groups=groups, vectors=vectors, universe=inside)


def native_panel(panel: PanelData) -> Any:
    import zephlar

    return zephlar.Panel(
        panel.dates,
        panel.instruments,
        matrices=panel.matrices,
        groups=panel.groups,
        vectors=panel.vectors,
        universe=panel.universe,
    )


# ---- Comparisons --------------------------------------------------------------------------------


def disagreement(actual: np.ndarray, expected: np.ndarray) -> str | None:
    """None when two results agree to the published tolerance: NaN in the same cells, the same
    infinities, and |a - b| <= 1e-9 * max(|a|, |b|) + 1e-12 elsewhere; else a description."""
    actual, expected = np.asarray(actual), np.asarray(expected)
    if actual.shape != expected.shape or actual.dtype != np.float64:
        return f"shape/dtype {actual.shape} {actual.dtype}, expected {expected.shape} float64"
    problems = []
    nan_a, nan_e = np.isnan(actual), np.isnan(expected)
    if (nan_a != nan_e).any():
        problems.append(("NaN differs", np.argwhere(nan_a != nan_e)))
    inf_a, inf_e = np.isinf(actual), np.isinf(expected)
    inf_bad = (inf_a | inf_e) & ~(inf_a & inf_e & (actual == expected))
    if inf_bad.any():
        problems.append(("infinity differs", np.argwhere(inf_bad)))
    finite = np.isfinite(actual) & np.isfinite(expected)
    with np.errstate(all="ignore"):
        bound = 1e-9 * np.maximum(np.abs(actual), np.abs(expected)) + 1e-12
        far = finite & ~(np.abs(actual - expected) <= bound)
    if far.any():
        problems.append(("values differ", np.argwhere(far)))
    if not problems:
        return None
    lines = []
    for what, cells in problems:
        shown = ", ".join(f"[{t},{i}] {actual[t, i]!r} vs {expected[t, i]!r}" for t, i in cells[:4])
        lines.append(f"{what} in {len(cells)} cells: {shown}")
    return "; ".join(lines)


def same_bits(a: np.ndarray, b: np.ndarray) -> bool:
    """Bit-identical arrays (NaN payloads aside)."""
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    if a.shape != b.shape:
        return False
    equal = a.view(np.uint64) == b.view(np.uint64)
    return bool((equal | (np.isnan(a) & np.isnan(b))).all())
