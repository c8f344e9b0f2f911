"""zephlar: an exact, fast parser and static checker for alphas."""

from .core import grammar

__all__ = ["grammar"]
