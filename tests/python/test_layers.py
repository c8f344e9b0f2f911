"""scripts/check_layers.py: includes follow the layers, and no two folders or modules reach each other."""

from __future__ import annotations

import ast
import importlib.util
import sys
from pathlib import Path
from types import ModuleType

import pytest

ROOT = Path(__file__).resolve().parents[2]
PACKAGE = ROOT / "python" / "zephlar"
SCRIPT = ROOT / "scripts" / "check_layers.py"


def load_script() -> ModuleType:
    spec = importlib.util.spec_from_file_location("check_layers", SCRIPT)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # dataclasses and annotations look the module up by name
    spec.loader.exec_module(module)
    return module


def write(root: Path, files: dict[str, str]) -> Path:
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    return root


def test_the_tree_includes_only_downward() -> None:
    faults = load_script().include_faults(ROOT / "src")
    assert faults == []


def test_the_package_has_no_import_circle() -> None:
    faults = load_script().import_faults(ROOT / "python" / "zephlar")
    assert faults == []


def test_the_library_does_not_import_the_command_line() -> None:
    graph = load_script().import_graph(PACKAGE)
    outside = {name for name in graph if name != "zephlar.__main__" and not name.startswith("zephlar.cli")}
    assert sorted((name, module) for name in outside for module in graph[name] if module.startswith("zephlar.cli")) == []


def test_no_private_name_is_imported_from_another_python_module() -> None:
    """Underscore names stay in their module; the native module's private bindings are the one
    exception, as each has one wrapper in the package."""
    found = []
    for path in PACKAGE.rglob("*.py"):
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            # `from . import _native` imports a module, for what importing it does.
            if isinstance(node, ast.ImportFrom) and node.module not in ("_stages", None):
                private = [a.name for a in node.names if a.name.startswith("_") and not a.name.startswith("__")]
                if private and (node.level or (node.module or "").startswith("zephlar")):
                    found.append((str(path.relative_to(PACKAGE)), node.module, private))
    assert found == []


def test_an_include_from_below_is_reported_with_its_place(tmp_path: Path) -> None:
    src = write(
        tmp_path / "src",
        {
            "peg/peg.h": "#pragma once\n",
            "operator/operator.h": (
                '#pragma once\n#include <vector>\n\n#include "ast/expression.h"\n#include "field/field.h"\n'
            ),
            "ast/expression.h": '#include "field/field.h"\n#include "operator/operator.h"\n#include "xxhash.h"\n',
            "field/field.h": '#include "peg/peg.h"\n',
        },
    )
    faults = load_script().include_faults(src)
    assert faults == [
        "src/operator/operator.h:4: includes ast/expression.h, a layer above operator (ast over operator)",
        "src: folders that include each other: ast, operator",
    ]


def test_folders_of_one_layer_may_include_each_other_but_not_in_a_circle(tmp_path: Path) -> None:
    script = load_script()
    one_way = write(tmp_path / "a" / "src", {"analysis/a.cpp": '#include "normal/n.h"\n', "normal/n.h": ""})
    assert script.include_faults(one_way) == []
    circle = write(
        tmp_path / "b" / "src",
        {"analysis/a.h": '#include "normal/n.h"\n', "normal/n.cpp": '#include "analysis/a.h"\n'},
    )
    assert script.include_faults(circle) == ["src: folders that include each other: analysis, normal"]


def test_a_folder_outside_every_layer_is_a_fault(tmp_path: Path) -> None:
    src = write(tmp_path / "src", {"scratch/x.cpp": "", "peg/p.h": ""})
    assert load_script().include_faults(src) == [
        "src/scratch: a folder in no layer (add it to LAYERS in scripts/check_layers.py)"
    ]


def test_import_circles_count_imports_in_functions_but_not_type_checking_ones(tmp_path: Path) -> None:
    script = load_script()
    package = write(
        tmp_path / "zephlar",
        {
            "__init__.py": "from .a import f\n",
            "a.py": "from . import b\n\ndef f():\n    return b\n",
            "b.py": "def g():\n    from .a import f\n    return f\n",
            "c.py": "from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    from .d import D\n",
            "d.py": "from zephlar.c import TYPE_CHECKING\nimport zephlar\n",
            "sub/__init__.py": "",
            "sub/e.py": "from .. import d\nfrom ..sub import f\n",
            "sub/f.py": "from zephlar.sub import e\n",
        },
    )
    assert script.import_faults(package) == [
        "python: modules that import each other: zephlar.a, zephlar.b",
        "python: modules that import each other: zephlar.sub.e, zephlar.sub.f",
    ]


def test_the_command_exits_with_the_faults(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    script = load_script()
    write(
        tmp_path,
        {"src/peg/p.h": '#include "parser/parser.h"\n', "src/parser/parser.h": "", "python/zephlar/__init__.py": ""},
    )
    assert script.main(["--root", str(tmp_path)]) == 1
    assert capsys.readouterr().out == "src/peg/p.h:1: includes parser/parser.h, a layer above peg (parser over peg)\n"
    write(tmp_path, {"src/peg/p.h": ""})
    assert script.main(["--root", str(tmp_path)]) == 0
