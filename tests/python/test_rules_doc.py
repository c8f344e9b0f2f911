"""docs/rules.md is generated from the rules table and must be current."""

from __future__ import annotations

import importlib.util
from pathlib import Path

import zephlar

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "rules_doc.py"


def load_script():  # type: ignore[no-untyped-def]
    spec = importlib.util.spec_from_file_location("rules_doc", SCRIPT)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_rules_document_is_current() -> None:
    script = load_script()
    assert script.DOC.read_text(encoding="utf-8") == script.render(), "run python scripts/rules_doc.py"


def test_every_rule_is_documented_with_both_examples() -> None:
    text = load_script().render()
    for rule in zephlar.rules():
        assert f"### {rule.code} {rule.name}" in text
        assert f"```\n{rule.flagged}\n```" in text and f"```\n{rule.clean}\n```" in text
