// Hashing of the canonical tree: a node's hash input written as whole words, hashed with
// xxHash3 (128 bits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#define XXH_INLINE_ALL
#include "xxhash.h"

#include "normal/normal.h"

namespace zephlar::normal_form {

// Written member by member, each half stored from its register: the compiler would otherwise join
// the two halves through memory and read them back as one piece, which the processor cannot
// forward from the two stores and waits for.
inline void hash_bytes(Hash128& out, const char* bytes, std::size_t size) {
    const XXH128_hash_t h = XXH3_128bits(bytes, size);
    out.high = h.high64;
    asm volatile("" ::: "memory");  // keeps the stores apart
    out.low = h.low64;
}

inline constexpr std::size_t words_of(std::size_t bytes) { return (bytes + 7) / 8; }

// The n bytes at p (at most 8) as a word, the rest zero, read without going past them.
inline std::uint64_t word_of(const char* p, std::size_t n) {
    if (n == 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    }
    if (n >= 4) {  // two overlapping halves
        std::uint32_t head, tail;
        std::memcpy(&head, p, 4);
        std::memcpy(&tail, p + n - 4, 4);
        return head | std::uint64_t{tail} << (8 * (n - 4));
    }
    if (n == 0) return 0;
    const auto byte = [p](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i); };
    return byte(0) | byte(n / 2) | byte(n - 1);
}

// The input of a node's hash, written as whole 8-byte words: the hash reads it a word at a time,
// and a word read back as it was stored is forwarded to the read at once, where one assembled
// from several smaller stores makes the processor wait for them to reach the cache.
class HashInput {
public:
    explicit HashInput(std::uint64_t* words) : begin_(words), at_(words) {}

    void word(std::uint64_t w) { std::memcpy(at_++, &w, sizeof w); }
    void header(unsigned kind, std::uint8_t op, std::size_t payload) {
        word(kind | std::uint64_t{op} << 8 | std::uint64_t{static_cast<std::uint32_t>(payload)} << 32);
    }
    void hash(const Hash128& h) {
        word(h.high);
        word(h.low);
    }
    // The bytes of `text`, the last word filled up with zero bytes.
    void text(std::string_view text) {
        const char* p = text.data();
        std::size_t n = text.size();
        for (; n >= 8; p += 8, n -= 8) word(word_of(p, 8));
        if (n > 0) word(word_of(p, n));
    }
    void hash_into(Hash128& out) const {
        hash_bytes(out, reinterpret_cast<const char*>(begin_), static_cast<std::size_t>(at_ - begin_) * 8);
    }

private:
    std::uint64_t* begin_;
    std::uint64_t* at_;
};

}  // namespace zephlar::normal_form
