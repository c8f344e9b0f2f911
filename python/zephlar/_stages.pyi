"""Type stubs of the native module zephlar._stages (loaded by zephlar._native)."""

from collections.abc import Iterable
from typing import Any, final

from .core import Alpha

# ---- The operator catalogue ----

@final
class Parameter:
    """One parameter of an operator."""
    @property
    def name(self) -> str: ...
    @property
    def kind(self) -> str:
        """The kind in plain words: "matrix", "group", "positive integer", "0 or 2"."""
    @property
    def default(self) -> str | None:
        """A keyword parameter's default as written in an alpha; None when required or positional."""
    @property
    def required(self) -> bool: ...

@final
class Operator:
    """One operator of the catalogue."""
    @property
    def name(self) -> str: ...
    @property
    def positional(self) -> tuple[Parameter, ...]:
        """The positional parameters; for an n-ary operator its first two, which the rest repeat."""
    @property
    def arity(self) -> int | None:
        """The number of positional arguments, or None for two or more."""
    @property
    def keywords(self) -> tuple[Parameter, ...]: ...
    @property
    def result(self) -> str: ...
    @property
    def description(self) -> str: ...
    @property
    def signature(self) -> str:
        """E.g. "ts_mean(x: matrix, d: positive integer) -> matrix"."""

def operators() -> tuple[Operator, ...]:
    """Every operator of the catalogue, in registration order."""

# ---- Lint: private, used by zephlar.lint ----

def _lint_options(
    fields: dict[str, str] | None, enabled: list[str], limits: dict[str, float], /
) -> object: ...
def _lint(input: str | Alpha, options: object, text: str | None = None, /) -> list[tuple[Any, ...]]: ...
def _lint_rules() -> list[tuple[str, str, str, str | None, float, str, str, str, str]]: ...
def _measure(input: str | Alpha, /) -> dict[str, float]: ...

# ---- Batch: private, used by zephlar.batch ----

def _check_texts(
    texts: Iterable[object], threads: int | None, arrow: bool, columns: Iterable[str] | None = None, /
) -> Any: ...
def _check_arrow(
    source: object, threads: int | None, arrow: bool, columns: Iterable[str] | None = None, /
) -> Any: ...
