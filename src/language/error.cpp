#include "language/error.h"

#include <algorithm>

#include "peg/text.h"

namespace zephlar::peg {
namespace {

using lexical::is_continuation;

// "a", "a or b", "a, b, or c".
std::string enumerate(const std::vector<std::string_view>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " or " : i + 1 == names.size() ? ", or " : ", ";
        out += names[i];
    }
    return out;
}

// A line runs from just after the previous line feed (or the text start) to just after its own
// line feed (or the text end).
std::size_t line_start(std::string_view text, std::size_t p) {
    while (p > 0 && text[p - 1] != '\n') --p;
    return p;
}

std::size_t line_end(std::string_view text, std::size_t p) {
    std::size_t lf = text.find('\n', p);
    return lf == std::string_view::npos ? text.size() : lf + 1;
}

// The line with every carriage return and line feed replaced by `cr` and `lf`, run by run.
std::string replace_breaks(std::string_view line, std::string_view cr, std::string_view lf) {
    std::string out;
    out.reserve(line.size() + 8);
    std::size_t next_cr = line.find('\r'), next_lf = line.find('\n'), run = 0;
    while (next_cr != next_lf) {  // both npos only at the end
        const bool is_cr = next_cr < next_lf;
        const std::size_t at = is_cr ? next_cr : next_lf;
        out.append(line.substr(run, at - run));
        out.append(is_cr ? cr : lf);
        run = at + 1;
        (is_cr ? next_cr : next_lf) = line.find(is_cr ? '\r' : '\n', run);
    }
    out.append(line.substr(run));
    return out;
}

std::string visualised(std::string_view line) { return replace_breaks(line, "\u240D", "\u240A"); }
std::string without_breaks(std::string_view line) { return replace_breaks(line, "", ""); }

bool is_break(char c) { return c == '\n' || c == '\r'; }

}  // namespace

// For example, in "a\r\nbé c" the offset of "c" (byte 7) is line 2, column 4: the CR LF pair breaks
// the line once, and "é" is two bytes but one column. Only line feeds break lines, and a carriage
// return before a line feed lies on the line that ends there, so the line is one more than the
// line feeds before the offset, and the column one more than the characters after the last one.
LineColumn line_column(std::string_view text, std::size_t offset) {
    const std::string_view before = text.substr(0, std::min(offset, text.size()));
    const std::size_t start = line_start(before, before.size());
    const std::string_view last_line = before.substr(start);
    return {1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(start), '\n')),
            1 + static_cast<std::size_t>(std::count_if(last_line.begin(), last_line.end(),
                                                       [](char c) { return !is_continuation(c); }))};
}

ParseError ParseError::syntax(std::string_view text, std::size_t position, const std::vector<std::string_view>& expected,
                              const std::vector<std::string_view>& unexpected) {
    std::string message;
    if (!unexpected.empty() && !expected.empty()) {
        message = "unexpected " + enumerate(unexpected) + "; expected " + enumerate(expected);
    } else if (!unexpected.empty()) {
        message = "unexpected " + enumerate(unexpected);
    } else if (!expected.empty()) {
        message = "expected " + enumerate(expected);
    } else {
        message = "unknown parsing error";
    }
    return at(ParseStage::grammar, std::move(message), text, position);
}

ParseError ParseError::at(ParseStage stage, std::string message, std::string_view text, std::size_t position) {
    ParseError e;
    e.stage_ = stage;
    e.message_ = std::move(message);
    position = std::min(position, text.size());
    e.position_ = position;
    e.start_ = line_column(text, position);
    std::string_view line = text.substr(line_start(text, position), line_end(text, position) - line_start(text, position));
    const bool breaks_here = position < text.size() && is_break(text[position]);
    e.display_line_ = breaks_here ? visualised(line) : without_breaks(line);
    return e;
}

ParseError ParseError::over(ParseStage stage, std::string message, std::string_view text, std::size_t start,
                            std::size_t end) {
    ParseError e;
    e.stage_ = stage;
    e.message_ = std::move(message);
    end = std::min(end, text.size());
    start = std::min(start, end);
    e.position_ = start;
    e.start_ = line_column(text, start);

    // An end at the start of a line is shown just after the character before it instead.
    LineColumn end_lc = line_column(text, end);
    if (end_lc.column == 1) {
        if (end == 0) {
            end_lc = LineColumn{1, 2};
        } else {
            std::size_t previous = end - 1;
            while (previous > 0 && is_continuation(text[previous])) --previous;
            end_lc = line_column(text, previous);
            ++end_lc.column;
        }
    }
    e.end_ = end_lc;

    std::vector<std::string_view> touched;
    for (std::size_t q = start; q <= end && q != text.size();) {
        const std::size_t from = line_start(text, q);
        const std::size_t to = line_end(text, q);
        touched.push_back(text.substr(from, to - from));
        q = to;
    }
    const bool visualise = (start < end && is_break(text[start])) || (start < end && is_break(text[end - 1]));
    if (!touched.empty()) e.display_line_ = visualise ? visualised(touched.front()) : without_breaks(touched.front());
    if (touched.size() >= 2) {
        e.continued_line_ = visualise ? std::string(touched.back()) : visualised(touched.back());
    }
    return e;
}

std::string ParseError::display() const {
    const std::size_t gutter_number = end_ ? std::max(start_.line, end_->line) : start_.line;
    const std::string gutter(std::to_string(gutter_number).size(), ' ');
    auto aligned = [&](std::size_t number) {
        std::string digits = std::to_string(number);
        return std::string(gutter.size() - std::min(gutter.size(), digits.size()), ' ') + digits;
    };

    std::size_t a = start_.column;
    std::size_t b = end_ ? end_->column : 0;
    if (end_ && a > b) {
        const std::size_t old_a = a;
        a = b - 1;
        b = old_a + 1;
    }
    std::string underline;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < display_line_.size() && copied + 1 < a; ++i) {
        if (is_continuation(display_line_[i])) continue;
        underline += display_line_[i] == '\t' ? '\t' : ' ';
        ++copied;
    }
    if (!end_) {
        underline += "^---";
    } else {
        underline += '^';
        if (b >= a + 2) {
            underline.append(b - a - 2, '-');
            underline += '^';
        }
    }

    std::string out;
    out.reserve(display_line_.size() * 2 + message_.size() + 64);
    out += gutter + "--> " + std::to_string(start_.line) + ":" + std::to_string(start_.column) + "\n";
    out += gutter + " |\n";
    if (!continued_line_) {
        out += std::to_string(start_.line) + " | " + display_line_ + "\n";
    } else {
        out += aligned(start_.line) + " | " + display_line_ + "\n";
        if (end_->line - start_.line > 1) out += gutter + " | ...\n";
        out += aligned(end_->line) + " | " + *continued_line_ + "\n";
    }
    out += gutter + " | " + underline + "\n";
    out += gutter + " |\n";
    out += gutter + " = " + message_;
    return out;
}

}  // namespace zephlar::peg
