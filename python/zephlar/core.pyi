"""Type stubs of the extension module zephlar.core."""

from typing import ClassVar, final, type_check_only

__all__ = [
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

# ---- Enumerations: one object per member; equal only within their class; unhashable ----

@final
class BinaryOp:
    NotEqual: ClassVar[BinaryOp]
    Equal: ClassVar[BinaryOp]
    GreaterEqual: ClassVar[BinaryOp]
    LessEqual: ClassVar[BinaryOp]
    Greater: ClassVar[BinaryOp]
    Less: ClassVar[BinaryOp]
    Add: ClassVar[BinaryOp]
    Subtract: ClassVar[BinaryOp]
    Multiply: ClassVar[BinaryOp]
    Divide: ClassVar[BinaryOp]
    Or: ClassVar[BinaryOp]
    And: ClassVar[BinaryOp]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

@final
class UnaryOp:
    Positive: ClassVar[UnaryOp]
    Negative: ClassVar[UnaryOp]
    Not: ClassVar[UnaryOp]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

@final
class Driver:
    Gaussian: ClassVar[Driver]
    Uniform: ClassVar[Driver]
    Cauchy: ClassVar[Driver]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

@final
class Mask:
    NearestBound: ClassVar[Mask]
    Mean: ClassVar[Mask]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...

# ---- Expressions ----

class Expression:
    """Base of every node of an expression tree; never instantiated itself."""

class Constant(Expression):
    """Base of the constant classes; never instantiated itself."""

@final
class FloatConstant(Constant):
    @property
    def value(self) -> float: ...

@final
class NonNegativeFloatConstant(Constant):
    @property
    def value(self) -> float: ...

@final
class PositiveFloatConstant(Constant):
    @property
    def value(self) -> float: ...

@final
class RatioConstant(Constant):
    @property
    def value(self) -> float: ...

@final
class IntegerConstant(Constant):
    @property
    def value(self) -> int: ...

@final
class NonNegativeIntegerConstant(Constant):
    @property
    def value(self) -> int: ...

@final
class PositiveIntegerConstant(Constant):
    @property
    def value(self) -> int: ...

@final
class EnumIntegerConstant(Constant):
    @property
    def value_from(self) -> int: ...
    @property
    def value_to(self) -> int: ...

@final
class BooleanConstant(Constant):
    @property
    def value(self) -> bool: ...

@final
class NaNConstant(Constant):
    @property
    def value(self) -> float: ...

@final
class MaskConstant(Constant):
    @property
    def value(self) -> Mask: ...

@final
class DriverConstant(Constant):
    @property
    def value(self) -> Driver: ...

@final
class RangeConstant(Constant):
    @property
    def value(self) -> float: ...

@final
class ArrayConstant(Constant):
    @property
    def value(self) -> list[float]: ...

@final
class SetConstant(Constant):
    @property
    def value(self) -> list[float]: ...

@final
class StringConstant(Constant):
    @property
    def value(self) -> str: ...

@final
class TernaryExpr(Expression):
    @property
    def cond(self) -> Expression: ...
    @property
    def then_branch(self) -> Expression: ...
    @property
    def else_branch(self) -> Expression: ...

@final
class BinaryExpr(Expression):
    @property
    def left(self) -> Expression: ...
    @property
    def right(self) -> Expression: ...
    @property
    def op(self) -> BinaryOp: ...

@final
class UnaryExpr(Expression):
    @property
    def expr(self) -> Expression: ...
    @property
    def op(self) -> UnaryOp: ...

@final
class OperationExpr(Expression):
    @property
    def op(self) -> str: ...
    @property
    def pos_args(self) -> list[Expression]: ...
    @property
    def kw_args(self) -> dict[str, Constant]: ...

@final
class GroupExpr(Expression):
    @property
    def expr(self) -> Expression: ...

@final
class VariableExpr(Expression):
    @property
    def name(self) -> str: ...

@final
class PlaceholderExpr(Expression):
    @property
    def name(self) -> str: ...

# ---- Alphas ----

@final
class Assignment:
    @property
    def variable(self) -> str: ...
    @property
    def value(self) -> Expression: ...

@final
class Alpha:
    @property
    def assignments(self) -> list[Assignment]: ...
    @property
    def signal(self) -> Expression: ...
    @property
    def fields(self) -> dict[str, list[str]]:
        """The free names, under the keys "matrix", "vector" and "group"."""
    @property
    def operators(self) -> list[str]: ...

@type_check_only
class ParseError(ValueError):
    """What parse raises for a rejected text. At run time the exception is exactly ValueError, with
    the display text as its only argument and these attributes set on it; annotate with
    ``cast("ParseError", error)`` to read them typed. Lines and columns count from 1, columns in
    characters; a span ends one past its last character, and an error at a position ends where it
    starts."""

    line: int
    column: int
    end_line: int
    end_column: int
    message: str  # the message alone, without the display frame

def parse(input: str) -> Alpha:
    """Parses and checks one alpha; raises ValueError (see ParseError) with the error's text."""
