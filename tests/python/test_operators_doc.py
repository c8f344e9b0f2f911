"""docs/operators.md is generated from the kernel table and must be current."""

from __future__ import annotations

import importlib.util
from pathlib import Path

import zephlar
from zephlar._stages import _kernels

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "operators_doc.py"


def load_script():  # type: ignore[no-untyped-def]
    spec = importlib.util.spec_from_file_location("operators_doc", SCRIPT)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_operators_document_is_current() -> None:
    script = load_script()
    assert script.DOC.read_text(encoding="utf-8") == script.render(), "run python scripts/operators_doc.py"


def test_every_catalogue_operator_has_a_kernel_with_a_meaning() -> None:
    kernels = _kernels()
    assert [name for name, _, _ in kernels] == [op.name for op in zephlar.operators()]
    assert all(meaning.strip() for _, _, meaning in kernels)
