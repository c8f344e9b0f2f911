"""The lint settings of a document, found as ``zephlar check`` finds them:
the ``zephlar.toml`` or ``[tool.zephlar]`` of ``pyproject.toml`` nearest
above the file (``config.py``), with its rule selection, limits and field
catalogue.

An editor keeps running while those files change, so each lookup compares
the configuration's and the catalogue's modification times with what was
compiled, and compiles again when either changed.
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from dataclasses import dataclass, field

from ..config import Config, ConfigError, find_config, load_config
from ..lint import FieldEntry, Linter, load_field_catalogue


@dataclass(frozen=True, slots=True)
class Settings:
    linter: Linter
    fields: Mapping[str, FieldEntry] = field(default_factory=dict)  # empty without a catalogue
    problem: str | None = None  # why the configuration could not be used as written


def _stamp(path: str | None) -> tuple[str | None, int | None]:
    if path is None:
        return None, None
    try:
        return path, os.stat(path).st_mtime_ns
    except OSError:
        return path, None


def _compile(config: Config) -> Settings:
    linter = Linter(select=config.select, ignore=config.ignore, limits=config.limits)
    if config.fields is None:
        return Settings(linter)
    try:
        fields = load_field_catalogue(config.fields)
        return Settings(
            Linter(fields=config.fields, select=config.select, ignore=config.ignore, limits=config.limits),
            fields,
        )
    except (OSError, ValueError) as error:
        return Settings(linter, problem=f"field catalogue {config.fields}: {error}")


class SettingsCache:
    """Settings per configuration file, recompiled when it or its catalogue changes."""

    def __init__(self) -> None:
        self._configs: dict[tuple[str | None, int | None], Config | str] = {}  # a str: why it is unusable
        self._compiled: dict[tuple[object, ...], Settings] = {}

    def for_path(self, path: str) -> Settings:
        try:
            config_path = find_config(path)
        except ConfigError as error:  # an unreadable pyproject.toml on the way up
            return self._settings((None, None), str(error))
        if config_path is None:
            return self._settings((None, None), Config())
        stamp = _stamp(config_path)
        config = self._configs.get(stamp)
        if config is None:
            try:
                config = load_config(config_path)
            except ConfigError as error:
                config = str(error)
            self._configs[stamp] = config
        return self._settings(stamp, config)

    def _settings(self, stamp: tuple[str | None, int | None], config: Config | str) -> Settings:
        key = (stamp, config if isinstance(config, str) else _stamp(config.fields))
        settings = self._compiled.get(key)
        if settings is None:
            if isinstance(config, str):
                settings = Settings(Linter(), problem=config)
            else:
                try:
                    settings = _compile(config)
                except (ValueError, TypeError) as error:  # unknown rules or limits
                    settings = Settings(Linter(), problem=f"{config.path}: {error}")
            self._compiled[key] = settings
        return settings
