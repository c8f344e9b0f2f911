"""The type stubs: they describe the runtime module exactly, and mypy accepts correct use and
rejects wrong use of the API."""

from __future__ import annotations

import ast
import os
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

import zephlar
from zephlar import core

PACKAGE = Path(zephlar.__file__).parent
STUB = PACKAGE / "core.pyi"


def stub_classes() -> dict[str, ast.ClassDef]:
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def runtime_properties(cls: type) -> list[str]:
    return [name for name, value in vars(cls).items() if type(value).__name__ == "getset_descriptor"
            and not name.startswith("__")]


def test_stub_files_are_shipped():
    assert STUB.is_file()
    assert (PACKAGE / "py.typed").is_file()


def test_stub_all_matches_the_module():
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    (assignment,) = [node for node in tree.body if isinstance(node, ast.Assign)
                     and [t.id for t in node.targets if isinstance(t, ast.Name)] == ["__all__"]]
    assert ast.literal_eval(assignment.value) == core.__all__


@pytest.mark.parametrize("name", [name for name in core.__all__ if name != "parse"])
def test_stub_class_matches_the_runtime_class(name):
    stub = stub_classes()[name]
    cls = getattr(core, name)
    bases = [base.id for base in stub.bases if isinstance(base, ast.Name)]
    runtime_base = cls.__bases__[0]
    assert bases == ([] if runtime_base is object else [runtime_base.__name__])
    properties = [node.name for node in stub.body if isinstance(node, ast.FunctionDef)
                  and any(isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list)]
    assert properties == runtime_properties(cls)
    members = [node.target.id for node in stub.body if isinstance(node, ast.AnnAssign)
               and isinstance(node.target, ast.Name) and not node.target.id.startswith("__")]
    assert members == [attr for attr, value in vars(cls).items() if type(value) is cls]
    final = any(isinstance(d, ast.Name) and d.id == "final" for d in stub.decorator_list)
    assert final is (name not in ("Expression", "Constant"))


GOOD = """
    from typing import TYPE_CHECKING, cast

    from zephlar.core import (Alpha, BinaryExpr, BinaryOp, Constant, Expression, OperationExpr, VariableExpr,
                              parse)

    if TYPE_CHECKING:
        from zephlar.core import ParseError

    alpha: Alpha = parse(input="a = rank(x); a + b")
    signal: Expression = alpha.signal
    if isinstance(signal, BinaryExpr):
        op: BinaryOp = signal.op
        code: int = int(op)
        same: bool = op == BinaryOp.Add
    for assignment in alpha.assignments:
        variable: str = assignment.variable
        value = assignment.value
        if isinstance(value, OperationExpr):
            keywords: dict[str, Constant] = value.kw_args
            arguments: list[Expression] = value.pos_args
            name: str = value.op
    names: list[str] = alpha.fields["matrix"] + alpha.operators
    if isinstance(signal, VariableExpr):
        text: str = signal.name
    try:
        parse("a b")
    except ValueError as error:
        rejected = cast("ParseError", error)
        place: tuple[int, int, int, int] = (rejected.line, rejected.column, rejected.end_line, rejected.end_column)
        message: str = rejected.message
"""

BAD = """
    from typing import cast
    from zephlar.core import BinaryOp, ParseError, parse

    parse(5)
    number: int = parse("a").signal
    parse("a").signal = parse("b").signal
    parse("a").nothing
    ordered = BinaryOp.Add < BinaryOp.Subtract
    column: str = cast(ParseError, ValueError()).column
"""


def run_mypy(tmp_path: Path, source: str) -> subprocess.CompletedProcess[str]:
    pytest.importorskip("mypy")
    snippet = tmp_path / "snippet.py"
    snippet.write_text(textwrap.dedent(source), encoding="utf-8")
    env = dict(os.environ)
    site = {Path(sysconfig.get_paths()[key]).resolve() for key in ("purelib", "platlib")}
    if PACKAGE.parent.resolve() not in site:
        env["MYPYPATH"] = str(PACKAGE.parent)  # zephlar is imported from a build tree, not installed
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         "--python-executable", sys.executable, str(snippet)],
        capture_output=True, text=True, env=env, cwd=tmp_path,
    )


def test_mypy_accepts_correct_use(tmp_path):
    result = run_mypy(tmp_path, GOOD)
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_rejects_wrong_use(tmp_path):
    result = run_mypy(tmp_path, BAD)
    assert result.returncode == 1, result.stdout + result.stderr
    lines = {int(line.split(":")[1]) for line in result.stdout.splitlines() if ": error:" in line}
    assert lines == {5, 6, 7, 8, 9, 10}, result.stdout
