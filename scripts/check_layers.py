#!/usr/bin/env python3
"""Checks the layers of the tree: every #include in src/ and every import in python/zephlar.

A folder of src/ may include its own layer and the layers below it, never one above; and no two
folders, nor two Python modules, may reach each other through their includes or imports. Exit
status 1 with one line per fault, 0 when there is none.

    python scripts/check_layers.py [--root DIR]
"""

from __future__ import annotations

import argparse
import ast
import re
import sys
from collections.abc import Iterable, Mapping
from pathlib import Path

# Lowest first. A folder of src/ not named here is a fault: a new folder takes its place here.
LAYERS: tuple[tuple[str, ...], ...] = (
    ("peg",),  # the PEG machinery, knowing no language
    ("language",),  # the language: lexical rules, its scanner, the error of a parse and its stages
    ("field",),  # value kinds and constants
    ("operator",),  # the catalogue: operators, their signatures and the registry
    ("ast",),  # the language: its grammar and its trees
    ("parser",),  # parse: text to an alpha
    ("analysis", "normal", "complete", "export"),  # the stages over a parsed alpha, or over a prefix
    ("batch",),  # many texts on many threads
    ("evaluate",),  # what an alpha computes
    ("simulate",),  # the book an alpha trades
    ("python",),  # the only code with Python.h
)

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".def"}


def layer_of(folder: str) -> int | None:
    for level, folders in enumerate(LAYERS):
        if folder in folders:
            return level
    return None


def cycles(graph: Mapping[str, Iterable[str]]) -> list[list[str]]:
    """The strongly connected parts of more than one node (or a node reaching itself), each sorted."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    found: list[list[str]] = []
    counter = 0

    # Tarjan's algorithm with an explicit stack of (node, iterator over its successors).
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, successors = work[-1]
            advanced = False
            for succ in successors:
                if succ not in index:
                    index[succ] = low[succ] = counter
                    counter += 1
                    stack.append(succ)
                    on_stack.add(succ)
                    work.append((succ, iter(sorted(graph.get(succ, ())))))
                    advanced = True
                    break
                if succ in on_stack:
                    low[node] = min(low[node], index[succ])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                part = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    part.append(member)
                    if member == node:
                        break
                if len(part) > 1 or node in graph.get(node, ()):
                    found.append(sorted(part))
    return sorted(found)


def include_faults(src: Path) -> list[str]:
    faults: list[str] = []
    graph: dict[str, set[str]] = {}
    folders = sorted(p.name for p in src.iterdir() if p.is_dir())
    for folder in folders:
        if layer_of(folder) is None:
            faults.append(f"src/{folder}: a folder in no layer (add it to LAYERS in scripts/check_layers.py)")
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        folder = path.relative_to(src).parts[0]
        here = layer_of(folder)
        graph.setdefault(folder, set())
        text = path.read_text(encoding="utf-8", errors="replace")
        for match in INCLUDE.finditer(text):
            target = match.group(1)
            parts = target.split("/")
            # Only includes of the project's own folders are layered; vendored headers are not.
            if len(parts) < 2 or not (src / parts[0]).is_dir():
                continue
            there = layer_of(parts[0])
            if parts[0] != folder:
                graph[folder].add(parts[0])
            if here is not None and there is not None and there > here:
                line = text.count("\n", 0, match.start()) + 1
                faults.append(
                    f"{path.relative_to(src.parent)}:{line}: includes {target}, "
                    f"a layer above {folder} ({parts[0]} over {folder})"
                )
    for part in cycles(graph):
        faults.append("src: folders that include each other: " + ", ".join(part))
    return faults


def module_name(path: Path, package_root: Path) -> str:
    parts = list(path.relative_to(package_root.parent).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def is_type_checking(test: ast.expr) -> bool:
    return (isinstance(test, ast.Name) and test.id == "TYPE_CHECKING") or (
        isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING"
    )


def imports_of(tree: ast.Module, module: str, is_package: bool) -> set[str]:
    """The modules `module` imports when it runs: at its top or in its functions, not those read only
    by a type checker."""
    found: set[str] = set()
    package = module if is_package else module.rpartition(".")[0]
    nodes: list[ast.AST] = [tree]
    while nodes:
        node = nodes.pop()
        if isinstance(node, ast.If) and is_type_checking(node.test):
            nodes.extend(node.orelse)
            continue
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.split(".")
                base = base[: len(base) - (node.level - 1)]
                prefix = ".".join(base + ([node.module] if node.module else []))
            else:
                prefix = node.module or ""
            found.add(prefix)
            # `from . import x` and `from .p import m` may name modules as well as attributes.
            found.update(f"{prefix}.{alias.name}" for alias in node.names)
        nodes.extend(ast.iter_child_nodes(node))
    return found


def import_graph(package_root: Path) -> dict[str, set[str]]:
    """Each module of the package and the modules of the package it imports when it runs."""
    modules: dict[str, tuple[Path, bool]] = {}
    for path in sorted(package_root.rglob("*.py")):
        modules[module_name(path, package_root)] = (path, path.name == "__init__.py")
    graph: dict[str, set[str]] = {}
    for module, (path, is_package) in modules.items():
        tree = ast.parse(path.read_text(encoding="utf-8"), filename=str(path))
        targets = imports_of(tree, module, is_package)
        # A package's own __init__ runs before its modules, so a module's import of its package
        # (or of a name from it) is no edge of a circle; only module files are nodes.
        graph[module] = {
            t for t in targets if t in modules and t != module and not module.startswith(t + ".") and t != "zephlar"
        }
    return graph


def import_faults(package_root: Path) -> list[str]:
    return ["python: modules that import each other: " + ", ".join(part) for part in cycles(import_graph(package_root))]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=Path, default=Path(__file__).resolve().parent.parent)
    parser.add_argument("--only", choices=("includes", "imports"))
    args = parser.parse_args(argv)
    faults: list[str] = []
    if args.only != "imports":
        faults += include_faults(args.root / "src")
    if args.only != "includes":
        faults += import_faults(args.root / "python" / "zephlar")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
