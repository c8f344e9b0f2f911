"""zephlar: an exact, fast parser and static checker for alphas."""

from ._version import __version__
from . import _native  # noqa: F401  registers zephlar._stages, which has no file of its own
from ._stages import NormalForm, Operator, Parameter, SharedSubtree, grammar, normalize, operators, similarity
from .batch import check_batch, check_stream
from .completion import Completion, Expected, complete, next_token_mask
from .lint import Diagnostic, Fix, Rule, lint, measure, rules

__all__ = ["Operator", "Parameter", "operators", "Diagnostic", "Fix", "Rule", "lint", "measure", "rules"]
__all__ += ["check_batch", "check_stream"]
__all__ += ["NormalForm", "SharedSubtree", "normalize", "similarity"]
__all__ += ["grammar"]
__all__ += ["Completion", "Expected", "complete", "next_token_mask"]
