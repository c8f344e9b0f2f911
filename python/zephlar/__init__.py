"""zephlar: an exact, fast parser and static checker for alphas."""

from .lint import Diagnostic, Fix, Rule, lint, measure, rules

__all__ = ["Diagnostic", "Fix", "Rule", "lint", "measure", "rules"]
