/*
 * Reads a call's arguments: it checks matrix-input and parameter counts and turns each parameter
 * into a flag, a number, a list of numbers or a lower-case word, returning every failure as a
 * message string in std::unexpected. Text goes through trim and then parse_one, which checks the
 * exact shape of one number by hand before handing it to std::from_chars. parse_number_list cuts a
 * list string into tokens at commas and white space and runs each token through parse_one. A
 * parameter that already holds a number skips the text path.
 */
#include "evaluate/arguments.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>

namespace zephlar::evaluate {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// An all-space text trims to empty, which parse_number_list reads as the empty list and parse_one
// rejects.
std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

bool is_nan_word(std::string_view text) {
    return text.size() == 3 && lower(text[0]) == 'n' && lower(text[1]) == 'a' && lower(text[2]) == 'n';
}

// One number: an optional sign, digits with an optional point and fraction (one digit at least),
// an optional exponent; or `nan` in any case. A value beyond the double range is no number.
std::optional<double> parse_one(std::string_view text) {
    // The word check comes before the sign, so "-nan" loses its sign, finds no digits and returns
    // nullopt.
    if (is_nan_word(text)) return NaN;
    bool negative = false;
    // The sign is taken off here because std::from_chars rejects a leading '+'; a '-' is put back
    // by the return below.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    std::size_t i = 0, digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    }
    // "." alone or "e5" fails here; "5." and ".5" pass, since either side of the point may supply
    // the digit.
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        const std::size_t exponent = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        // "1e" and "1e+" fail: an exponent needs at least one digit.
        if (i == exponent) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow such as "1e400" comes back as result_out_of_range and gives nullopt.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return negative ? -value : value;
}

std::string malformed(std::string_view what, std::string_view text) {
    return std::string(what) + ": \"" + std::string(text) + "\" is not a list of numbers";
}

}  // namespace

// The input count must match exactly and every input needs non-null data; with count 0 and no
// inputs the check passes.
Status expect_matrices(const Call& call, std::size_t count, std::string_view op) {
    bool ok = call.inputs.size() == count;
    for (const Input& in : call.inputs) ok = ok && in.data != nullptr;
    if (ok) return {};
    return std::unexpected(std::string(op) + ": expected " + std::to_string(count) + " matrix inputs");
}

Status expect_params(const Call& call, std::size_t count, std::string_view op) {
    // Extra parameters beyond count are accepted.
    if (call.params.size() >= count) return {};
    return std::unexpected(std::string(op) + ": expected " + std::to_string(count) + " parameters, got " +
                           std::to_string(call.params.size()));
}

bool flag(const Param& param) {
    // Any non-zero, non-NaN number is true, -1 and infinity included; text is true only when it
    // trims and lowers to "true", so " TRUE " counts and "yes" does not.
    if (param.is_number) return param.number != 0 && !std::isnan(param.number);
    return lower_word(param) == "true";
}

std::expected<double, std::string> number(const Param& param, std::string_view what) {
    if (param.is_number) return param.number;
    if (const auto value = parse_one(trim(param.text))) return *value;
    return std::unexpected(std::string(what) + ": \"" + param.text + "\" is not a number");
}

std::expected<std::vector<double>, std::string> parse_number_list(std::string_view text, std::string_view what) {
    std::vector<double> values;
    std::string_view rest = trim(text);
    while (!rest.empty()) {
        std::size_t end = 0;
        while (end < rest.size() && rest[end] != ',' && !is_space(rest[end])) ++end;
        const auto value = parse_one(rest.substr(0, end));
        if (!value) return std::unexpected(malformed(what, text));
        values.push_back(*value);
        rest.remove_prefix(end);
        // The separator: white space with at most one comma, and a number after it.
        std::size_t i = 0;
        bool comma = false;
        while (i < rest.size() && (is_space(rest[i]) || (rest[i] == ',' && !comma))) comma |= rest[i++] == ',';
        rest.remove_prefix(i);
        // "1," fails here, and "1,,2" fails on the next check; a leading comma fails earlier as an
        // empty token. "0, 1 ,0.25" gives {0, 1, 0.25}.
        if (comma && rest.empty()) return std::unexpected(malformed(what, text));
        if (!rest.empty() && rest.front() == ',') return std::unexpected(malformed(what, text));
    }
    return values;
}

std::expected<std::vector<double>, std::string> number_list(const Param& param, std::string_view what) {
    if (param.is_number) return std::vector<double>{param.number};
    return parse_number_list(param.text, what);
}

// Only ASCII letters are lowered.
std::string lower_word(const Param& param) {
    std::string word(trim(param.text));
    for (char& c : word) c = lower(c);
    return word;
}

}  // namespace zephlar::evaluate
