"""The constant classes, reached through literals in calls of an operator the catalogue does not know
(such calls are not checked, so any literal is accepted as a positional or keyword argument)."""

from __future__ import annotations

import math

import pytest
from conftest import constant_value

from zephlar import core

U64_MAX = 2**64 - 1

# (literal as written, class name, value as `constant_value` shows it)
LITERALS = [
    ("5", "PositiveIntegerConstant", 5),
    ("5.0", "PositiveIntegerConstant", 5),
    ("5e0", "PositiveIntegerConstant", 5),
    ("1", "PositiveIntegerConstant", 1),
    ("1.0", "PositiveIntegerConstant", 1),
    ("'1'", "PositiveIntegerConstant", 1),
    ("0", "NonNegativeIntegerConstant", 0),
    ("0.0", "NonNegativeIntegerConstant", 0),
    ("-0", "NonNegativeIntegerConstant", 0),
    ("-7", "IntegerConstant", -7),
    ("-7.0", "IntegerConstant", -7),
    ("-9223372036854775808", "IntegerConstant", -(2**63)),
    ("9223372036854775808", "PositiveIntegerConstant", 2**63),
    ("18446744073709551616", "PositiveIntegerConstant", U64_MAX),
    ("0.5", "RatioConstant", 0.5),
    ("1e-3", "RatioConstant", 0.001),
    ("2.5", "PositiveFloatConstant", 2.5),
    ("1e20", "PositiveFloatConstant", 1e20),
    ("-0.5", "FloatConstant", -0.5),
    ("-1e20", "FloatConstant", -1e20),
    ("'NaN'", "NaNConstant", "nan"),
    ("'-nan'", "NaNConstant", "nan"),
    ("'TRUE'", "BooleanConstant", True),
    ("'false'", "BooleanConstant", False),
    ("'Gaussian'", "DriverConstant", "Driver.Gaussian"),
    ("'uniform'", "DriverConstant", "Driver.Uniform"),
    ("\"CAUCHY\"", "DriverConstant", "Driver.Cauchy"),
    ("'Nearest_Bound'", "MaskConstant", "Mask.NearestBound"),
    ("'mean'", "MaskConstant", "Mask.Mean"),
    ("'0, 1, 0.25'", "RangeConstant", 0.25),
    ("'0,1,0'", "ArrayConstant", [0.0, 1.0, 0.0]),
    ("'0.2,0.5,0.8'", "ArrayConstant", [0.2, 0.5, 0.8]),
    ("'1, inf'", "ArrayConstant", [1.0, math.inf]),
    ("'1 2 3'", "SetConstant", [1.0, 2.0, 3.0]),
    ("'3 1 2'", "SetConstant", [3.0, 1.0, 2.0]),
    ("'USA'", "StringConstant", "usa"),
    ("'  abc '", "StringConstant", "abc"),
    ("''", "StringConstant", ""),
    ("'inf'", "StringConstant", "inf"),
    ("'1,,2'", "StringConstant", "1,,2"),
    ("'ÄBC ü'", "StringConstant", "Äbc ü"),
]


@pytest.mark.parametrize("literal, cls, value", LITERALS)
def test_keyword_literal(literal, cls, value):
    (constant,) = core.parse(f"probe(x, k={literal})").signal.kw_args.values()
    assert type(constant) is getattr(core, cls)
    assert constant_value(constant) == value


# A positional literal: signs are prefix operators in expressions, and bare true/false are
# variables, so only unsigned numbers and quoted texts stand as constants there.
@pytest.mark.parametrize("literal, cls, value", [row for row in LITERALS if row[0][0] not in "-"])
def test_positional_literal(literal, cls, value):
    (constant,) = core.parse(f"probe({literal})").signal.pos_args
    assert type(constant) is getattr(core, cls)
    assert constant_value(constant) == value


@pytest.mark.parametrize("literal, cls, value", LITERALS)
def test_constant_objects_are_constants_and_expressions(literal, cls, value):
    constant = core.parse(f"probe(x, k={literal})").signal.kw_args["k"]
    assert isinstance(constant, core.Constant)
    assert isinstance(constant, core.Expression)
    assert type(constant) is not core.Constant


@pytest.mark.parametrize(
    "literal, cls",
    [("5", int), ("-7", int), ("0", int), ("0.5", float), ("'0,1,0.5'", float), ("'nan'", float), ("'abc'", str),
     ("true", bool), ("'1,2'", list), ("'1 2'", list)],
)
def test_value_types(literal, cls):
    constant = core.parse(f"probe(x, k={literal})").signal.kw_args["k"]
    assert type(constant.value) is cls


def test_nan_value_is_nan():
    constant = core.parse("probe(x, k='nan')").signal.kw_args["k"]
    assert math.isnan(constant.value)
    assert constant.value != constant.value


def test_largest_unsigned_value_is_not_negative():
    constant = core.parse("probe(x, k=18446744073709551616)").signal.kw_args["k"]
    assert constant.value == 18446744073709551615


@pytest.mark.parametrize("literal", ["'1,2.5'", "'1 2.5'"])
def test_list_values_are_fresh_copies(literal):
    constant = core.parse(f"probe(x, k={literal})").signal.kw_args["k"]
    first = constant.value
    second = constant.value
    assert first == second == [1.0, 2.5]
    assert first is not second
    first.append(9.0)
    assert constant.value == [1.0, 2.5]


@pytest.mark.parametrize("literal", ["'abc'", "2.5", "123456789", "-123456789"])
def test_scalar_values_are_new_objects_per_read(literal):
    constant = core.parse(f"probe(x, k={literal})").signal.kw_args["k"]
    first = constant.value
    assert first == constant.value
    assert first is not constant.value


@pytest.mark.parametrize(
    "literal, member",
    [("'mean'", core.Mask.Mean), ("'nearest_bound'", core.Mask.NearestBound), ("'cauchy'", core.Driver.Cauchy),
     ("'gaussian'", core.Driver.Gaussian)],
)
def test_mask_and_driver_values_are_the_member_objects(literal, member):
    constant = core.parse(f"probe(x, k={literal})").signal.kw_args["k"]
    assert constant.value is member


def test_boolean_values_are_the_bool_singletons():
    kw = core.parse("probe(x, a=true, b='False')").signal.kw_args
    assert kw["a"].value is True
    assert kw["b"].value is False


@pytest.mark.parametrize("cls", ["Constant", "Expression"])
def test_bases_cannot_be_called(cls):
    with pytest.raises(TypeError):
        getattr(core, cls)()


def test_constants_from_operators_the_catalogue_checks():
    # The same literals reach Python unchanged through a checked call.
    node = core.parse("group_rank(x, bucket(rank(x), range='0,1,0.1'))").signal.pos_args[1]
    assert type(node.kw_args["range"]) is core.RangeConstant
    assert node.kw_args["range"].value == 0.1
    node = core.parse("ts_mean(x, 20)").signal
    assert type(node.pos_args[1]) is core.PositiveIntegerConstant
    assert node.pos_args[1].value == 20
