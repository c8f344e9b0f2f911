"""The release's version: the one place a release changes it (pyproject.toml reads it from here)."""

__version__ = "0.1.0"
