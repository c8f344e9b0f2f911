"""The package's modules import one another one way: no two import each other (imports for type
checking included), and the library does not import its command line."""

from __future__ import annotations

import ast
from pathlib import Path

PACKAGE = Path(__file__).parents[2] / "python" / "zephlar"


def module_name(path: Path) -> str:
    parts = list(path.relative_to(PACKAGE.parent).with_suffix("").parts)
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def imports() -> dict[str, set[str]]:
    """Each module of the package and the modules of the package it imports."""
    files = {module_name(path): path for path in PACKAGE.rglob("*.py")}
    native = {module_name(path).partition(".cpython")[0] for path in PACKAGE.rglob("*.pyi")}
    known = set(files) | native
    graph: dict[str, set[str]] = {}
    for name, path in files.items():
        package = name if path.name == "__init__.py" else name.rpartition(".")[0]
        found: set[str] = set()
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.ImportFrom):
                if node.level:
                    base = package.split(".")[: len(package.split(".")) - node.level + 1]
                    source = ".".join(base + ([node.module] if node.module else []))
                else:
                    source = node.module or ""
                for alias in node.names:
                    # `from . import core` names a module; `from .lint import Linter` a name in one.
                    module = f"{source}.{alias.name}"
                    found.add(module if module in known else source)
            elif isinstance(node, ast.Import):
                found.update(alias.name for alias in node.names)
        graph[name] = {module for module in found if module in known and module != name}
    return graph


def test_no_two_modules_import_each_other() -> None:
    graph = imports()
    assert "zephlar.core" in graph["zephlar.lint"]  # the walk finds imports at all
    mutual = sorted((a, b) for a in graph for b in graph[a] if a < b and a in graph.get(b, set()))
    assert mutual == []


def test_the_library_does_not_import_the_command_line() -> None:
    graph = imports()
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
                    found.append((module_name(path), node.module, private))
    assert found == []
