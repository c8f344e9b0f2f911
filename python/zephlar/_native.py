"""Registers the native module of the stages built on parse, ``zephlar._stages``.

That module is defined in the shared library of ``zephlar.core`` (so that both share one set of
classes) and has no file of its own. Importing this module loads it from core's file, once, and
registers it under its name; after that ``from ._stages import ...`` works as for any module, typed
by ``_stages.pyi``.
"""

from __future__ import annotations

import sys
from importlib.machinery import ExtensionFileLoader
from importlib.util import module_from_spec, spec_from_file_location

from . import core

NAME = "zephlar._stages"

if NAME not in sys.modules:
    _loader = ExtensionFileLoader(NAME, core.__file__)
    _spec = spec_from_file_location(NAME, core.__file__, loader=_loader)
    assert _spec is not None
    _module = module_from_spec(_spec)
    _loader.exec_module(_module)
    sys.modules[NAME] = _module
