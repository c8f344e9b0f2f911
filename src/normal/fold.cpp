// Level 3: folding numbers and dropping what leaves every value as it is. Kept apart from the
// common levels' code, which it would otherwise crowd in the instruction cache.
#include "normal/normalizer.h"

#include <cmath>

#include "normal/spelling.h"

namespace zephlar::normal_form {

// A folded number: a constant, under a minus sign when negative, since in an expression a sign
// is a prefix operator. NONE when the literal would not read back as exactly `v`.
std::uint32_t Normalizer::make_number(double v) {
    if (!std::isfinite(v)) return NONE;
    const double magnitude = std::fabs(v);
    std::string text;
    if (magnitude == std::trunc(magnitude) && magnitude < 9007199254740992.0) {
        text = std::to_string(static_cast<std::uint64_t>(magnitude));
    } else {
        render_float(text, magnitude);
    }
    Constant c = Constant::from(text);
    const auto back = exact_value(c);
    if (!back || *back != static_cast<long double>(magnitude)) return NONE;
    made_.push_back(std::make_unique<Constant>(std::move(c)));
    const std::uint32_t constant = make_constant(made_.back().get());
    if (!std::signbit(v)) return constant;  // -0 keeps its sign: 1 / -0 is -inf
    add(ExprKind::Unary, static_cast<std::uint8_t>(UnaryOp::Negative));
    return seal({}, std::span(&constant, 1));
}

// The value of a numeric literal, or of one under a minus sign; small enough that double
// arithmetic on it is exact where it is integral.
std::optional<double> Normalizer::number(std::uint32_t id) const {
    const CanonicalNode* n = &nodes_[id];
    double sign = 1;
    if (n->kind == ExprKind::Unary && static_cast<UnaryOp>(n->op) == UnaryOp::Negative) {
        n = &nodes_[kids_[n->first]];
        sign = -1;
    }
    if (n->kind != ExprKind::Constant || n->ref) return std::nullopt;
    const auto v = exact_value(*constants_[n->payload].value);
    if (!v || !std::isfinite(static_cast<double>(*v)) || std::fabs(*v) > 9007199254740992.0L) return std::nullopt;
    return sign * static_cast<double>(*v);
}

// Level 3, apart from the common levels' code: `a - b` or `a / b` of two numbers, folded; NONE
// when they are not numbers or the result has no literal that reads back as it.
std::uint32_t Normalizer::fold_pair(BinaryOp op, std::uint32_t left, std::uint32_t right) {
    const auto a = number(left), b = number(right);
    if (!a || !b) return NONE;
    const std::uint32_t folded = make_number(op == BinaryOp::Subtract ? *a - *b : *a / *b);
    if (folded != NONE) applied_.set(FoldConstants);
    return folded;
}

// Level 3: a `+` or `*` chain of numbers only, folded into one, as it is evaluated: left to right
// in its sorted order. Beside other operands the numbers stay apart, since a joined one rounds
// otherwise (`x + 1 + 2` is not `x + 3` for x = 2^53), but an identity is dropped wherever it
// stands: `x * 1` is `x` for every x, zeros, infinities and NaN included, and so is `x + -0`, while
// `x + 0` stays (`-0 + 0` is 0).
void Normalizer::fold_chain(BinaryOp op, std::vector<std::uint32_t>& operands) {
    const bool sum = op == BinaryOp::Add;
    double value = sum ? -0.0 : 1;
    bool only_numbers = true, any_identity = false;
    for (std::uint32_t o : operands) {
        if (const auto v = number(o)) {
            value = sum ? value + *v : value * *v;
            any_identity |= sum ? *v == 0 && std::signbit(*v) : *v == 1;
        } else {
            only_numbers = false;
        }
    }
    if (only_numbers) {
        const std::uint32_t folded = make_number(value);
        if (folded == NONE) return;
        applied_.set(FoldConstants);
        operands.assign(1, folded);
        return;
    }
    if (!any_identity) return;
    std::vector<std::uint32_t>& rest = rest_;
    rest.clear();
    for (std::uint32_t o : operands) {
        const auto v = number(o);
        if (!v || !(sum ? *v == 0 && std::signbit(*v) : *v == 1)) rest.push_back(o);
    }
    if (rest.size() == 1 && !fits_matrix(rest[0])) return;
    applied_.set(sum ? DropAddZero : DropMultiplyByOne);
    operands.swap(rest);
}

}  // namespace zephlar::normal_form
