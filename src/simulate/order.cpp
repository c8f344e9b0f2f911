#include "simulate/order.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "evaluate/clones.h"

namespace zephlar::simulate {
namespace {

constexpr unsigned DIGIT = 11;
constexpr std::size_t BUCKETS = std::size_t{1} << DIGIT;
// Below this many values a comparison sort of the words costs less than the radix tables.
constexpr std::size_t SMALL = 192;
// Up to this many values two digits; more values share more bits, so a third is added.
constexpr std::size_t TWO_DIGITS = std::size_t{1} << 13;

using Lanes = double __attribute__((vector_size(32)));
using Words = std::uint64_t __attribute__((vector_size(32)));

// The keys of values[0, count) in the order of the doubles (-0 and +0 one key): the sign bit
// flipped for positives, every bit for negatives; and the least and largest value.
ZEPHLAR_CLONES("avx2", "default") void keys_of(const double* values, std::size_t count,
                                                                std::uint64_t* keys, double& low, double& high) {
    const Words sign = Words{} + (std::uint64_t{1} << 63);
    Lanes least = Lanes{} + values[0], most = least;
    std::size_t k = 0;
    for (; k + 4 <= count; k += 4) {
        Lanes v;
        std::memcpy(&v, values + k, sizeof v);
        least = v < least ? v : least;
        most = v > most ? v : most;
        const Words bits = reinterpret_cast<Words>(v) & ~reinterpret_cast<Words>(v == 0);  // -0 is +0
        const Words key = bits ^ ((Words{} - (bits >> 63)) | sign);
        std::memcpy(keys + k, &key, sizeof key);
    }
    low = std::min(std::min(least[0], least[1]), std::min(least[2], least[3]));
    high = std::max(std::max(most[0], most[1]), std::max(most[2], most[3]));
    for (; k < count; ++k) {
        const double v = values[k];
        low = std::min(low, v);
        high = std::max(high, v);
        const auto bits = std::bit_cast<std::uint64_t>(v == 0 ? 0.0 : v);
        keys[k] = bits ^ ((0 - (bits >> 63)) | (std::uint64_t{1} << 63));
    }
}

std::uint64_t key_of(double v) {
    std::uint64_t key;
    double low, high;
    keys_of(&v, 1, &key, low, high);
    return key;
}

}  // namespace

void Order::sort(const double* values, std::size_t count) {
    keys_.resize(count);
    words_.resize(count);
    if (count == 0) return;
    double low, high;
    keys_of(values, count, keys_.data(), low, high);
    const std::uint64_t least = key_of(low), most = key_of(high);
    position_bits_ = std::max(1u, static_cast<unsigned>(std::bit_width(count - 1)));
    low_ = (std::uint64_t{1} << position_bits_) - 1;
    const unsigned room = 64 - position_bits_;
    const unsigned digits = count <= SMALL ? 0 : count <= TWO_DIGITS ? 2 : 3;
    const unsigned kept = digits == 0 ? room : std::min(room, digits * DIGIT);
    const auto width = static_cast<unsigned>(std::bit_width(most - least));
    const unsigned shift = width > kept ? width - kept : 0;
    for (std::size_t k = 0; k < count; ++k) words_[k] = ((keys_[k] - least) >> shift) << position_bits_ | k;

    if (digits == 0) {
        std::sort(words_.begin(), words_.end());
    } else {
        // Least significant digit first; each pass is stable, so equal tops keep their positions' order.
        const unsigned used = (width - shift + DIGIT - 1) / DIGIT;
        counts_.assign(digits * BUCKETS, 0);
        std::uint32_t* counts = counts_.data();
        const unsigned at = position_bits_;
        if (digits == 2) {
            for (const std::uint64_t word : words_) {
                ++counts[(word >> at) & (BUCKETS - 1)];
                ++counts[BUCKETS + ((word >> (at + DIGIT)) & (BUCKETS - 1))];
            }
        } else {
            for (const std::uint64_t word : words_) {
                ++counts[(word >> at) & (BUCKETS - 1)];
                ++counts[BUCKETS + ((word >> (at + DIGIT)) & (BUCKETS - 1))];
                ++counts[2 * BUCKETS + ((word >> (at + 2 * DIGIT)) & (BUCKETS - 1))];
            }
        }
        spare_.resize(count);
        for (unsigned d = 0; d < used; ++d) {
            std::uint32_t* bucket = counts_.data() + d * BUCKETS;
            const unsigned at = position_bits_ + d * DIGIT;
            if (bucket[(words_[0] >> at) & (BUCKETS - 1)] == count) continue;  // one bucket: nothing moves
            std::uint32_t start = 0;
            for (std::size_t b = 0; b < BUCKETS; ++b) start += std::exchange(bucket[b], start);
            for (const std::uint64_t word : words_) spare_[bucket[(word >> at) & (BUCKETS - 1)]++] = word;
            words_.swap(spare_);
        }
    }
    if (shift > 0) settle();
}

// Puts the words in order of their full keys (then positions). They are in order of their top bits
// already, which follow the keys, so only words within a run sharing those bits can be out of
// place: one pass of insertion moves them. A set whose runs are long (its values crowded into a
// few of the top bits' steps) is sorted instead once the moves pass a bound.
void Order::settle() {
    const std::size_t count = words_.size();
    const auto less = [this](std::uint64_t a, std::uint64_t b) {
        const std::uint64_t ka = keys_[a & low_], kb = keys_[b & low_];
        return ka < kb || (ka == kb && (a & low_) < (b & low_));
    };
    std::size_t moves = 0;
    const std::size_t bound = 8 * count + 64;
    for (std::size_t k = 1; k < count; ++k) {
        const std::uint64_t word = words_[k];
        if (!less(word, words_[k - 1])) continue;
        std::size_t at = k;
        for (; at > 0 && less(word, words_[at - 1]); --at) words_[at] = words_[at - 1];
        words_[at] = word;
        moves += k - at;
        if (moves > bound) {
            std::sort(words_.begin(), words_.end(), less);
            return;
        }
    }
}

}  // namespace zephlar::simulate
