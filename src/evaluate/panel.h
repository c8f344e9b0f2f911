// The data an alpha is evaluated on: dates × instruments, named fields of three kinds, and a
// universe. The panel views arrays its caller owns; it copies none of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "evaluate/kernel.h"

namespace zephlar::evaluate {

struct Field {
    enum class Kind : std::uint8_t { Matrix, Group, Vector };
    Kind kind = Kind::Matrix;
    const double* data = nullptr;  // Matrix: values; Group: ids as float64, NaN for no group
    VectorField vector;            // Vector
};

class Panel {
public:
    Panel(std::size_t dates, std::size_t instruments, const std::uint8_t* universe = nullptr)
        : dates_(dates), instruments_(instruments), universe_(universe) {}

    // Adds a field under `name`, replacing one of that name.
    void add(std::string name, Field field) { fields_.insert_or_assign(std::move(name), field); }
    // The field named exactly `name`, or null.
    const Field* field(std::string_view name) const {
        const auto at = fields_.find(name);
        return at == fields_.end() ? nullptr : &at->second;
    }

    std::size_t dates() const { return dates_; }
    std::size_t instruments() const { return instruments_; }
    std::size_t cells() const { return dates_ * instruments_; }
    const std::uint8_t* universe() const { return universe_; }
    Frame frame(unsigned threads) const { return Frame{dates_, instruments_, universe_, threads}; }

private:
    std::size_t dates_, instruments_;
    const std::uint8_t* universe_;
    std::map<std::string, Field, std::less<>> fields_;
};

}  // namespace zephlar::evaluate
