"""The module object: registration order, the conventions every class follows, the function parse."""

from __future__ import annotations

import gc
import importlib
import subprocess
import sys
import weakref

import pytest

from zephlar import core

REGISTRATION_ORDER = [
    "Alpha",
    "Assignment",
    "BinaryOp",
    "UnaryOp",
    "Driver",
    "Expression",
    "TernaryExpr",
    "BinaryExpr",
    "UnaryExpr",
    "OperationExpr",
    "Constant",
    "FloatConstant",
    "NonNegativeFloatConstant",
    "PositiveFloatConstant",
    "RatioConstant",
    "IntegerConstant",
    "NonNegativeIntegerConstant",
    "PositiveIntegerConstant",
    "EnumIntegerConstant",
    "BooleanConstant",
    "NaNConstant",
    "Mask",
    "MaskConstant",
    "DriverConstant",
    "RangeConstant",
    "ArrayConstant",
    "SetConstant",
    "StringConstant",
    "PlaceholderExpr",
    "VariableExpr",
    "GroupExpr",
    "parse",
]
CLASS_NAMES = REGISTRATION_ORDER[:-1]

CONSTANT_CLASSES = [name for name in CLASS_NAMES if name.endswith("Constant") and name != "Constant"]
EXPRESSION_CLASSES = ["TernaryExpr", "BinaryExpr", "UnaryExpr", "OperationExpr", "GroupExpr", "VariableExpr",
                      "PlaceholderExpr"]
ENUM_CLASSES = ["BinaryOp", "UnaryOp", "Driver", "Mask"]
BASE_OF = {
    **{name: object for name in ["Alpha", "Assignment", "Expression", *ENUM_CLASSES]},
    "Constant": core.Expression,
    **{name: core.Constant for name in CONSTANT_CLASSES},
    **{name: core.Expression for name in EXPRESSION_CLASSES},
}
SUBCLASSABLE = {"Expression", "Constant"}


def fresh_import():
    """Imports zephlar.core again, as a new module object, and restores the original afterwards."""
    original = sys.modules.pop("zephlar.core")
    try:
        return importlib.import_module("zephlar.core")
    finally:
        sys.modules["zephlar.core"] = original


def test_all_lists_the_names_in_registration_order():
    assert core.__all__ == REGISTRATION_ORDER


def test_module_sets_only_its_names_and_all():
    own = {name for name in vars(core) if not name.startswith("__")}
    assert own == set(REGISTRATION_ORDER)
    assert core.__doc__ == ""


def test_every_class_is_covered_by_the_base_table():
    assert set(BASE_OF) == set(CLASS_NAMES)
    assert len(CLASS_NAMES) == 31


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_class_conventions(name):
    cls = getattr(core, name)
    assert isinstance(cls, type)
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__module__ == "builtins"
    assert cls.__doc__ is None
    assert cls.__bases__ == (BASE_OF[name],)
    assert cls.__dictoffset__ == 0
    assert cls.__weakrefoffset__ == 0
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_only_expression_and_constant_accept_subclasses(name):
    cls = getattr(core, name)
    if name in SUBCLASSABLE:
        derived = type("Derived", (cls,), {})
        assert issubclass(derived, cls)
    else:
        with pytest.raises(TypeError):
            type("Derived", (cls,), {})


@pytest.mark.parametrize(
    "text, attribute",
    [("a + b", "left"), ("a + b", "op"), ("f(x, k=1)", "kw_args"), ("x", "name"), ("-x", "expr")],
)
def test_node_attributes_are_read_only_and_no_new_ones_can_be_added(text, attribute):
    node = core.parse(text).signal
    getattr(node, attribute)
    with pytest.raises(AttributeError):
        setattr(node, attribute, None)
    with pytest.raises(AttributeError):
        node.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(node)


IMMUTABLETYPE = 1 << 8  # Py_TPFLAGS_IMMUTABLETYPE


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_classes_are_immutable(name):
    cls = getattr(core, name)
    assert cls.__flags__ & IMMUTABLETYPE
    before = dict(vars(cls))
    # Its own attributes (members, properties, slots, __module__), a new one, and an inherited one.
    for attribute in [*before, "added", "__repr__"]:
        with pytest.raises(TypeError, match="immutable type"):
            setattr(cls, attribute, property(lambda self: 1))
        with pytest.raises(TypeError, match="immutable type"):
            delattr(cls, attribute)
    assert dict(vars(cls)) == before


def test_enumeration_members_are_attached_before_the_class_is_frozen():
    for enumeration, count in [(core.BinaryOp, 12), (core.UnaryOp, 3), (core.Driver, 3), (core.Mask, 2)]:
        members = [value for value in vars(enumeration).values() if type(value) is enumeration]
        assert [int(member) for member in members] == list(range(count))


def test_subclasses_of_the_open_classes_stay_ordinary_mutable_classes():
    for cls in (core.Expression, core.Constant):
        derived = type("Derived", (cls,), {})
        derived.extra = 1
        assert not derived.__flags__ & IMMUTABLETYPE and derived.extra == 1
        with pytest.raises(TypeError, match="immutable type"):
            cls.extra = 1


def test_alpha_and_assignment_attributes_are_read_only():
    alpha = core.parse("x = 1; x")
    assignment = alpha.assignments[0]
    for obj, attribute in [(alpha, "signal"), (alpha, "fields"), (assignment, "variable"), (assignment, "value")]:
        with pytest.raises(AttributeError):
            setattr(obj, attribute, None)
    with pytest.raises(AttributeError):
        alpha.extra = 1


def test_instances_are_not_tracked_by_the_garbage_collector():
    alpha = core.parse("x = f(a, k='1 2'); x ? <p/> : -(b)")
    objects = [alpha, alpha.assignments[0], alpha.signal, alpha.signal.else_branch, core.BinaryOp.Add]
    objects += core.parse("f(a, k='1 2')").signal.kw_args.values()
    assert not any(gc.is_tracked(obj) for obj in objects)


def test_parse_function_attributes():
    assert core.parse.__name__ == "parse"
    assert core.parse.__text_signature__ == "(input)"
    assert core.parse.__doc__ is None
    assert core.parse.__self__ is core
    assert core.parse.__module__ == "zephlar.core"


def test_reimport_registers_the_same_class_objects():
    again = fresh_import()
    assert again is not core
    assert again.__all__ == REGISTRATION_ORDER
    assert again.__all__ is not core.__all__
    for name in CLASS_NAMES:
        assert getattr(again, name) is getattr(core, name)
    assert again.parse is not core.parse
    assert again.parse.__self__ is again
    assert type(again.parse("a + b").signal) is core.BinaryExpr


SUBINTERPRETER_SCRIPT = '''
import _testcapi
from zephlar import core

code = """
from zephlar import core
alpha = core.parse("x = rank(y); x + 1")
assert core.__all__[-1] == "parse"
assert alpha.signal.op == core.BinaryOp.Add
assert alpha.fields == {"matrix": ["y"], "vector": [], "group": []}
"""
assert _testcapi.run_in_subinterp(code) == 0
assert core.parse("a * b").signal.op is core.BinaryOp.Multiply
print("done")
'''


def test_import_in_a_subinterpreter_works_alongside_the_main_one():
    # In a child process: a failure here could take the interpreter down.
    pytest.importorskip("_testcapi")
    result = subprocess.run([sys.executable, "-c", SUBINTERPRETER_SCRIPT], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["done"], result.stdout + result.stderr


CONFIGURED_INTERPRETER_SCRIPT = '''
import _interpreters
from zephlar import core

interpreter = _interpreters.create(_interpreters.new_config({name!r}, **{overrides!r}))
try:
    failure = _interpreters.exec(interpreter, """
try:
    from zephlar import core
except ImportError as error:
    print("ImportError:", error)
else:
    print("imported", core.parse("a + b").signal.op, id(core.BinaryOp))
""")
    assert failure is None, failure
finally:
    _interpreters.destroy(interpreter)
print("main", core.parse("a * b").signal.op, id(core.BinaryOp))
'''

REFUSED = "ImportError: module zephlar.core does not support loading in subinterpreters"


@pytest.mark.parametrize(
    "name, overrides, refused",
    [
        ("isolated", {}, True),  # its own GIL
        ("legacy", {"check_multi_interp_extensions": True}, True),  # shared GIL, refused by declaration
        ("legacy", {}, False),  # opts out of the check: shares the main interpreter's classes
    ],
)
def test_subinterpreters_that_check_extensions_get_import_error(name, overrides, refused):
    # Interpreters of a chosen configuration can be created from Python only where _interpreters
    # exists (3.13+); earlier versions have no way to ask for the check from Python, and 3.11 has no
    # such check at all.
    pytest.importorskip("_interpreters", reason="no _interpreters module to create a configured interpreter")
    script = CONFIGURED_INTERPRETER_SCRIPT.format(name=name, overrides=overrides)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    inner, outer = result.stdout.splitlines()
    main_class = outer.split()[2]
    assert outer == f"main BinaryOp.Multiply {main_class}"
    assert inner == (REFUSED if refused else f"imported BinaryOp.Add {main_class}")
