"""What may come next after the beginning of an alpha: for editors and for programs that write
alphas token by token (LLM decoders, reinforcement-learning and genetic-programming generators)."""

from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Literal, NamedTuple, final

from . import _native  # noqa: F401  registers zephlar._stages
from ._stages import _complete, _expected, _next_token_mask

if TYPE_CHECKING:
    import numpy

ExpectedKind = Literal["token", "identifier", "number", "string", "placeholder", "operator", "keyword", "constant"]


class Expected(NamedTuple):
    """One thing that may come next.

    ``text`` is what to append to the prefix: a token (``kind="token"``: ``(``, ``,``, ``+``,
    ``==``, ...), an example of a class that fits here (``identifier``, ``number``, ``string``,
    ``placeholder``), the name of a catalogue operator whose call fits here (``operator``), or of a
    keyword parameter of the call being written and not given yet (``keyword``). When the prefix
    ends inside a name, operator and keyword texts are the rest of the name. For
    ``kind="constant"`` the text is no continuation but the kind of literal the current argument
    takes, in plain words (``"positive integer"``).
    """

    kind: ExpectedKind
    text: str


@final
class Completion:
    """What :func:`complete` finds about a prefix. Immutable."""

    __slots__ = ("viable", "completion", "_prefix", "_expected")

    viable: bool
    """Whether the prefix can still become an alpha that ``parse`` accepts."""
    completion: str | None
    """A short continuation with which ``parse(prefix + completion)`` accepts; None when not viable."""
    _prefix: str
    _expected: tuple[Expected, ...] | None

    def __init__(self, prefix: str, viable: bool, completion: str | None) -> None:
        object.__setattr__(self, "_prefix", prefix)
        object.__setattr__(self, "viable", viable)
        object.__setattr__(self, "completion", completion)
        object.__setattr__(self, "_expected", None)

    @property
    def expected(self) -> tuple[Expected, ...]:
        """What may come next; empty when not viable. White space and comments may come anywhere
        between tokens and are not listed. Worked out on first read (it costs a few times more than
        ``viable`` and ``completion``, which generators read at every step)."""
        expected = self._expected
        if expected is None:
            # Viability is known already: the native side only lists what may come next.
            expected = tuple(Expected._make(item) for item in _expected(self._prefix)) if self.viable else ()
            object.__setattr__(self, "_expected", expected)
        return expected

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"Completion is immutable: cannot set {name!r}")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"Completion is immutable: cannot delete {name!r}")

    def __repr__(self) -> str:
        return f"Completion(viable={self.viable!r}, completion={self.completion!r}, expected={self.expected!r})"


def complete(prefix: str) -> Completion:
    """What may come next after ``prefix``, the beginning of an alpha.

    ``viable`` is exact in both directions: a prefix called dead has no continuation that
    ``parse`` accepts, and for a viable one ``completion`` is such a continuation, confirmed by
    ``parse``. Appending any ``text`` of ``expected`` (other than a ``constant``) keeps it viable.
    """
    viable, completion = _complete(prefix)
    return Completion(prefix, viable, completion)


def next_token_mask(prefix: str, vocabulary: Sequence[str]) -> numpy.ndarray:
    """A boolean numpy array over ``vocabulary``: True for each token with which ``prefix + token``
    can still become an accepted alpha.

    Tokens are plain strings and need not follow the language's tokens: one may hold several
    tokens (``"ts_mean("``) or end inside one (``"ts_me"``), and white space counts as written.
    The prefix is read once and each token tested from that state, natively. Needs numpy
    (``pip install 'zephlar[numpy]'``).
    """
    try:
        import numpy
    except ImportError as error:  # pragma: no cover - depends on the environment
        raise ImportError(
            "zephlar.next_token_mask needs numpy: pip install 'zephlar[numpy]'"
        ) from error
    if isinstance(vocabulary, str):
        raise TypeError("vocabulary must be a sequence of str, not a single str")
    mask = _next_token_mask(prefix, vocabulary)
    return numpy.frombuffer(mask, dtype=numpy.bool_).copy()
