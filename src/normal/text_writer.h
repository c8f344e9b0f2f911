// The canonical text's writer: appends through a pointer into the string's buffer, with short
// copies done in a few word moves.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace zephlar::normal_form {

// Copies n bytes, one to two words long, as two words that overlap in the middle.
template <class Word>
inline void copy_ends(char* to, const char* from, std::size_t n) {
    Word head, tail;
    std::memcpy(&head, from, sizeof head);
    std::memcpy(&tail, from + n - sizeof tail, sizeof tail);
    std::memcpy(to, &head, sizeof head);
    std::memcpy(to + n - sizeof tail, &tail, sizeof tail);
}

// Copies a short text with a few whole-word moves rather than a call: printing copies many names
// and separators of a few bytes each.
inline void copy_text(char* to, std::string_view text) {
    const char* from = text.data();
    const std::size_t n = text.size();
    if (n > 16) {
        std::memcpy(to, from, n);
    } else if (n >= 8) {
        copy_ends<std::uint64_t>(to, from, n);
    } else if (n >= 4) {
        copy_ends<std::uint32_t>(to, from, n);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

// Appends to a string through a pointer into its buffer, which grows seldom; `finish` sets the
// string's size to what was written.
class TextWriter {
public:
    explicit TextWriter(std::string& text) : text_(text) {
        extend(std::max<std::size_t>(text_.capacity(), 64));
        at_ = text_.data();
    }

    std::size_t size() const { return static_cast<std::size_t>(at_ - text_.data()); }
    std::string_view since(std::size_t start) const { return {text_.data() + start, size() - start}; }

    void put(char c) {
        room(1);
        *at_++ = c;
    }
    void put(std::string_view text) {
        room(text.size());
        copy_text(at_, text);
        at_ += text.size();
    }
    // Puts `text` between parentheses from `start` on.
    void enclose(std::size_t start) {
        room(2);
        char* const from = text_.data() + start;
        std::memmove(from + 1, from, static_cast<std::size_t>(at_ - from));
        *from = '(';
        at_[1] = ')';
        at_ += 2;
    }
    void finish() { text_.resize(size()); }

private:
    void room(std::size_t n) {
        if (static_cast<std::size_t>(end_ - at_) < n) [[unlikely]] grow(n);
    }
    [[gnu::noinline]] void grow(std::size_t n) {
        const std::size_t used = size();
        extend(std::max(2 * text_.size(), used + n));
        at_ = text_.data() + used;
    }
    // Makes the string `size` long, its new bytes unwritten: what lies past the writer is never read.
    void extend(std::size_t size) {
        text_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
        end_ = text_.data() + text_.size();
    }

    std::string& text_;
    char* at_;
    char* end_;
};

}  // namespace zephlar::normal_form
