// The ascending order of a set of finite doubles, and which of them are equal, for ranks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zephlar::simulate {

// Sorts sets of finite doubles; its buffers are kept from one set to the next.
//
// Each value has a 64-bit key in the order of the doubles (-0 and +0 one key). A word holds the
// top bits of the key less the set's least key, over the value's position; a radix sort of two or
// three 11-bit digits puts the words in order. The least key is taken off first so that those bits
// split the values' own range, not the whole line; words that still share them (equal values, or
// values equal to about seven digits) are put in order by their full keys afterwards.
class Order {
public:
    // Sorts values[0, count). Afterwards position(k) is the position of the k-th least value (equal
    // values in the order of their positions) and tied(k) tells whether it equals the one before.
    void sort(const double* values, std::size_t count);

    std::size_t size() const { return words_.size(); }
    std::uint32_t position(std::size_t k) const { return static_cast<std::uint32_t>(words_[k] & low_); }
    bool tied(std::size_t k) const { return keys_[position(k)] == keys_[position(k - 1)]; }
    // The key of the k-th least value, and of the value at a position: equal keys, equal values.
    std::uint64_t key(std::size_t k) const { return keys_[position(k)]; }
    std::uint64_t key_of_position(std::uint32_t position) const { return keys_[position]; }

private:
    void settle();

    std::vector<std::uint64_t> keys_;           // by position
    std::vector<std::uint64_t> words_, spare_;  // top bits of the key, then the position
    std::vector<std::uint32_t> counts_;         // the buckets of each radix digit
    std::uint64_t low_ = 0;                     // the position's bits of a word
    unsigned position_bits_ = 0;
};

}  // namespace zephlar::simulate
