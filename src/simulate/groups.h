// The groups of one row, numbered densely, for group neutralization.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zephlar::simulate {

// The dense group of each instrument on one row, numbered from 0 as they first appear, and
// groups() for none. Equal ids are one group (+0 and -0 too); NaN and -1 are none. A row whose ids
// are those of the row before keeps its groups.
class GroupRow {
public:
    void build(const double* ids, std::size_t n) {
        if (last_ != nullptr && std::memcmp(last_, ids, n * sizeof(double)) == 0) {
            last_ = ids;
            return;
        }
        last_ = ids;
        group_.resize(n);
        const std::size_t size = std::bit_ceil(std::max<std::size_t>(16, 2 * n));
        const auto bits = static_cast<unsigned>(std::countr_zero(size));
        if (keys_.size() != size) {
            keys_.assign(size, 0);
            slots_.assign(size, 0);
            stamps_.assign(size, 0);
            stamp_ = 0;
        }
        if (++stamp_ == 0) {  // every stamp left from before is stale again
            std::fill(stamps_.begin(), stamps_.end(), 0);
            stamp_ = 1;
        }
        groups_ = 0;
        bool none = false;
        for (std::size_t i = 0; i < n; ++i) {
            const double id = ids[i];
            if (std::isnan(id) || id == -1) {
                none = true;
                continue;
            }
            const auto key = std::bit_cast<std::uint64_t>(id == 0 ? 0.0 : id);
            std::size_t h = (key * 0x9E3779B97F4A7C15ull) >> (64 - bits);
            while (stamps_[h] == stamp_ && keys_[h] != key) h = (h + 1) & (size - 1);
            if (stamps_[h] != stamp_) {
                stamps_[h] = stamp_;
                keys_[h] = key;
                slots_[h] = static_cast<std::int32_t>(groups_++);
            }
            group_[i] = slots_[h];
        }
        if (!none) return;
        for (std::size_t i = 0; i < n; ++i) {
            if (std::isnan(ids[i]) || ids[i] == -1) group_[i] = static_cast<std::int32_t>(groups_);
        }
    }

    const std::int32_t* group() const { return group_.data(); }
    std::size_t groups() const { return groups_; }

private:
    const double* last_ = nullptr;
    std::vector<std::int32_t> group_;
    std::size_t groups_ = 0;
    // An open-addressed table of the row's ids; a slot is in use when its stamp is the row's.
    std::vector<std::uint64_t> keys_;
    std::vector<std::int32_t> slots_;
    std::vector<std::uint32_t> stamps_;
    std::uint32_t stamp_ = 0;
};

}  // namespace zephlar::simulate
