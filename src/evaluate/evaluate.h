// Evaluation: the values an alpha computes on a panel.
//
// What is evaluated is the alpha's level-2 normal form, so two spellings with one fingerprint give
// bit-identical values. A batch is one plan: each distinct subtree (by a hash of its canonical
// form, bound variables read through to their values) is computed once, and each buffer is freed
// after its last reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ast/expression.h"
#include "evaluate/panel.h"

namespace zephlar::evaluate {

// A dates × instruments matrix of results, owned.
class Values {
public:
    Values() = default;
    explicit Values(std::size_t cells);
    double* data() { return data_.get(); }
    const double* data() const { return data_.get(); }
    std::size_t cells() const { return cells_; }
    std::size_t bytes() const { return cells_ * sizeof(double); }
    bool only_owner() const { return data_.use_count() == 1; }

private:
    std::shared_ptr<double[]> data_;
    std::size_t cells_ = 0;
};

// Why an alpha has no values: a rejected text, a field the panel lacks or of the wrong kind, a
// parameter outside its domain. `line` and `column` (from 1, columns in characters) place it in
// the alpha's text when it has a place; 0 otherwise.
struct EvalError {
    std::string message;
    std::uint32_t line = 0, column = 0, end_line = 0, end_column = 0;
};

// What the caller supplies for a placeholder: a field's name or a number.
struct Placeholder {
    std::string text;           // the whole placeholder, as `<name/>`
    std::string field;          // the field it stands for, when not a number
    double number = 0;
    bool is_number = false;
};

struct Options {
    unsigned threads = 1;
    std::span<const Placeholder> placeholders;
};

// The values of `alpha`, parsed from `text`, on `panel`.
std::expected<Values, EvalError> evaluate(const Alpha& alpha, std::string_view text, const Panel& panel,
                                          const Options& options);
// The same from the text.
std::expected<Values, EvalError> evaluate(std::string_view text, const Panel& panel, const Options& options);

// A batch of alphas evaluated as one plan, one alpha at a time in input order, sharing subtrees.
class Batch {
public:
    // `memory_limit`: bytes of intermediate results kept for later alphas; past it, the results
    // least soon needed are dropped and computed again when read.
    Batch(const Panel& panel, Options options, std::size_t memory_limit);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Adds the next alpha to the plan, as its text or as parsed from `text`; returns its index.
    std::size_t add(std::string_view text);
    std::size_t add(const Alpha& alpha, std::string_view text);
    // Evaluates the next alpha in input order. Call `add` for every text first.
    std::expected<Values, EvalError> next();
    bool done() const;
    // Distinct subtrees computed so far, and those read from the batch's cache instead.
    std::size_t computed() const;
    std::size_t reused() const;

private:
    struct Plan;
    std::unique_ptr<Plan> plan_;
};

}  // namespace zephlar::evaluate
