"""Configuration of the lint rules, found the way ruff finds its own.

From the directory of a checked file upwards, the first directory holding a
``zephlar.toml`` (settings at its top level) or a ``pyproject.toml`` with a
``[tool.zephlar]`` table gives the settings; a ``pyproject.toml`` without
that table is passed over. The settings::

    [tool.zephlar]
    select = ["O", "F", "B", "D"]     # codes, code prefixes or rule names; default: all
    ignore = ["D004"]
    fields = "data/fields.csv"        # the field catalogue, relative to this file

    [tool.zephlar.limits]             # each limit turns its rule on
    depth = 8                         # or max-depth = 8, or C001 = 8
    fields = 5

Options on the command line replace the file's values.
"""

from __future__ import annotations

import os
import tomllib
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

CONFIG_NAMES = ("zephlar.toml", "pyproject.toml")
KEYS = ("select", "ignore", "fields", "limits")


@dataclass(frozen=True, slots=True)
class Config:
    """Lint settings; ``path`` is the file they came from (None: defaults)."""

    select: tuple[str, ...] | None = None
    ignore: tuple[str, ...] = ()
    fields: str | None = None  # absolute path of the field catalogue
    limits: Mapping[str, float] = field(default_factory=dict)
    path: str | None = None


class ConfigError(ValueError):
    """A configuration file that cannot be read or holds unknown settings."""


def _settings(path: str) -> dict[str, Any] | None:
    """The zephlar settings of one file, or None for a pyproject.toml without them."""
    try:
        with open(path, "rb") as handle:
            data = tomllib.load(handle)
    except (OSError, tomllib.TOMLDecodeError) as error:
        raise ConfigError(f"{path}: {error}") from None
    if os.path.basename(path) == "pyproject.toml":
        tool = data.get("tool", {})
        settings = tool.get("zephlar") if isinstance(tool, dict) else None
        return settings if isinstance(settings, dict) else None
    return data


def _strings(path: str, key: str, value: Any) -> tuple[str, ...]:
    if isinstance(value, str):
        value = [value]
    if not isinstance(value, list) or not all(isinstance(item, str) for item in value):
        raise ConfigError(f"{path}: {key} must be a list of rule codes")
    return tuple(value)


def load_config(path: str) -> Config:
    """The settings of one configuration file."""
    path = os.path.abspath(path)
    settings = _settings(path) or {}
    unknown = sorted(set(settings) - set(KEYS))
    if unknown:
        raise ConfigError(f"{path}: unknown setting {unknown[0]!r}; known: {', '.join(KEYS)}")
    fields = settings.get("fields")
    if fields is not None and not isinstance(fields, str):
        raise ConfigError(f"{path}: fields must be the path of a field catalogue")
    limits = settings.get("limits", {})
    if not isinstance(limits, dict) or not all(
        isinstance(value, (int, float)) and not isinstance(value, bool) for value in limits.values()
    ):
        raise ConfigError(f"{path}: limits must map measures to numbers")
    return Config(
        select=_strings(path, "select", settings["select"]) if "select" in settings else None,
        ignore=_strings(path, "ignore", settings.get("ignore", [])),
        fields=os.path.join(os.path.dirname(path), fields) if fields else None,
        limits={str(key): float(value) for key, value in limits.items()},
        path=path,
    )


def find_config(start: str) -> str | None:
    """The configuration file that governs ``start`` (a file or directory), or None."""
    directory = os.path.abspath(start)
    if not os.path.isdir(directory):
        directory = os.path.dirname(directory)
    while True:
        for name in CONFIG_NAMES:
            candidate = os.path.join(directory, name)
            if os.path.isfile(candidate) and _settings(candidate) is not None:
                return candidate
        parent = os.path.dirname(directory)
        if parent == directory:
            return None
        directory = parent


class ConfigFinder:
    """Finds and loads configurations for many files, each directory once."""

    def __init__(self) -> None:
        self._by_directory: dict[str, Config] = {}
        self._by_file: dict[str | None, Config] = {}

    def for_path(self, path: str) -> Config:
        directory = os.path.dirname(os.path.abspath(path)) if not os.path.isdir(path) else os.path.abspath(path)
        if directory not in self._by_directory:
            found = find_config(directory)
            if found not in self._by_file:
                self._by_file[found] = load_config(found) if found else Config()
            self._by_directory[directory] = self._by_file[found]
        return self._by_directory[directory]
