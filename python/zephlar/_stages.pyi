"""Type stubs of the native module zephlar._stages (loaded by zephlar._native)."""

from collections.abc import Iterable, Sequence
from typing import Any, Literal, final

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
def _lint_rules() -> list[tuple[str, str, Literal["error", "warning"], str | None, float, str, str, str, str]]: ...
def _measure(input: str | Alpha, /) -> dict[str, float]: ...

# ---- Batch: private, used by zephlar.batch ----

def _check_texts(
    texts: Iterable[object], threads: int | None, arrow: bool, columns: Iterable[str] | None = None, /
) -> Any: ...
def _check_arrow(
    source: object, threads: int | None, arrow: bool, columns: Iterable[str] | None = None, /
) -> Any: ...
def _result_columns() -> tuple[tuple[str, str], ...]: ...

# ---- Batch for the command line: private, used by zephlar.cli_input ----

def _split_lines(data: bytes, first_line: int, file_start: bool, /) -> tuple[int, list[tuple[Any, ...]]]: ...
def _tokens(data: bytes, /) -> list[tuple[int, int, int]]: ...
def _check_lines(
    data: bytes, first_line: int, file_start: bool, threads: int | None, lint: object | None, shown: int, /
) -> tuple[int, tuple[int, int, int, int, int], list[tuple[Any, ...]]]: ...
def _check_report(
    texts: Iterable[str], threads: int | None, lints: Iterable[object | None], shown: int, /
) -> tuple[tuple[int, int, int, int, int], list[tuple[Any, ...]]]: ...

# ---- The normal form ----

@final
class NormalForm:
    """The normal form of an alpha at one level."""
    @property
    def text(self) -> str:
        """The canonical text."""
    @property
    def fingerprint(self) -> str:
        """32 lowercase hex digits; equal exactly when the canonical texts are equal."""
    @property
    def rewrites(self) -> list[str]:
        """Names of the rewrites applied, e.g. "sort-operands", "inline-single-use"; "respell-constant"
        (a literal written otherwise than the canonical text writes it) only for an alpha given as
        its text."""
    @property
    def level(self) -> int: ...

@final
class SharedSubtree:
    """The largest subtree an alpha shares with a set of references."""
    @property
    def size(self) -> int:
        """Nodes in the shared subtree; 0 when nothing is shared."""
    @property
    def subtree(self) -> str | None:
        """The subtree as printed in the alpha's canonical text."""
    @property
    def reference(self) -> int | None:
        """Index of the first reference holding it."""

def normalize(text_or_alpha: str | Alpha, level: int = 2) -> NormalForm:
    """The normal form at level 0 (format), 1 (bindings), 2 (commutative operands, the default) or 3
    (constant folding). Raises ValueError as parse does for a rejected text."""

def similarity(alpha: str | Alpha, references: str | Alpha | Iterable[str | Alpha], level: int = 2) -> SharedSubtree:
    """The largest subtree of the alpha's canonical tree that one of the references also holds."""

# ---- The grammar exports ----

def grammar(format: Literal["gbnf", "lark", "ebnf"], typed: bool = False) -> str:
    """The grammar of alphas in GBNF (entry rule root), Lark or EBNF (start rule start), generated
    from the parser's own rules; typed, with one call rule per catalogue operator."""

# ---- What may come next: private, used by zephlar.completion ----

def _complete(prefix: str, /) -> tuple[bool, str | None]:
    """(viable, completion or None)."""
def _expected(prefix: str, /) -> tuple[tuple[str, str], ...]:
    """What may come next after a prefix _complete found viable, as (kind, text) pairs."""
def _next_token_mask(prefix: str, vocabulary: Sequence[str], /) -> bytes:
    """One byte per token, 1 when prefix + token can still become an accepted alpha."""

# ---- Evaluation (wrapped by zephlar.evaluation) ----

@final
class _Values:
    """An evaluated alpha's values: dates x instruments float64, through the buffer protocol."""
    def __buffer__(self, flags: int, /) -> memoryview: ...

@final
class _EvaluationBatch:
    def __iter__(self) -> _EvaluationBatch: ...
    def __next__(self) -> tuple[bool, tuple[str, int, int, int, int] | None, _Values | None]: ...
    @property
    def counts(self) -> tuple[int, int]:
        """Distinct subtrees computed so far, and those read from the batch's cache instead."""

def _evaluate(alpha: Alpha, text: str | None, panel: tuple[Any, ...],
              placeholders: Sequence[tuple[str, str | None, float | None]] | None = None,
              threads: int | None = None) -> _Values | tuple[str, int, int, int, int]: ...
def _evaluate_batch(texts: Sequence[str], panel: tuple[Any, ...], threads: int | None = None,
                    memory_limit: int | None = None) -> _EvaluationBatch: ...
def _kernels() -> list[tuple[str, str, str]]: ...
# ---- Simulation: private, used by zephlar.simulation ----

def _simulate(
    alphas: Sequence[object], returns: object, universe: object | None, years: object, first: int, end: int,
    delay: int, decay: int, neutralization: int, groups: object | None, truncation: float, booksize: float,
    threads: int, /,
) -> list[tuple[int, int, bytes, tuple[Any, ...], list[tuple[Any, ...]]]]: ...
def _simulate_weights(
    alpha: object, returns: object, universe: object | None, years: object, first: int, end: int,
    delay: int, decay: int, neutralization: int, groups: object | None, truncation: float, booksize: float, /,
) -> bytes: ...
def _pool_correlations(pool: object, candidates: object, threads: int, /) -> bytes: ...
def _max_pool_correlation(pool: object, candidates: object, threads: int, /) -> bytes: ...
def _pool_prepare(pool: object, /) -> object: ...
def _pool_query(prepared: object, candidates: object, threads: int, only_max: bool, /) -> bytes: ...
