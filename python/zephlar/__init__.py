"""zephlar: an exact, fast parser and static checker for alphas."""

from . import _native  # noqa: F401  registers zephlar._stages, which has no file of its own
from ._stages import NormalForm, Operator, Parameter, SharedSubtree, grammar, normalize, operators, similarity
from ._version import __version__ as __version__
from .batch import check_batch, check_stream
from .completion import Completion, Expected, complete, next_token_mask
from .evaluation import Evaluated, EvaluationError, evaluate, evaluate_batch
from .lint import Diagnostic, Fix, Rule, lint, measure, rules

__all__ = ["Operator", "Parameter", "operators", "Diagnostic", "Fix", "Rule", "lint", "measure", "rules"]
__all__ += ["check_batch", "check_stream"]
__all__ += ["NormalForm", "SharedSubtree", "normalize", "similarity"]
__all__ += ["grammar"]
__all__ += ["Completion", "Expected", "complete", "next_token_mask"]
__all__ += ["Evaluated", "EvaluationError", "evaluate", "evaluate_batch"]

# The panel, the simulation and the store need numpy: imported on first use, so the package itself
# needs nothing.
_LAZY = {"Panel": "panel", "Pool": "simulation", "Settings": "simulation", "Simulation": "simulation",
         "simulate": "simulation", "Store": "store", "StoredResult": "store"}
__all__ += list(_LAZY)


def __getattr__(name: str) -> object:
    if name in _LAZY:
        from importlib import import_module

        return getattr(import_module(f".{_LAZY[name]}", __name__), name)
    raise AttributeError(f"module 'zephlar' has no attribute {name!r}")
