// The fingerprint's hexadecimal digits.
#include <array>
#include <cstring>
#include <string>

#include "normal/normal.h"

namespace zephlar {

void Hash128::hex(char* out) const {
    // Two digits a byte, from a table of every byte's pair.
    static constexpr auto pairs = [] {
        constexpr char digits[] = "0123456789abcdef";
        std::array<char, 512> table{};
        for (std::size_t b = 0; b < 256; ++b) {
            table[2 * b] = digits[b >> 4];
            table[2 * b + 1] = digits[b & 15];
        }
        return table;
    }();
    for (int i = 0; i < 8; ++i) {
        std::memcpy(out + 14 - 2 * i, &pairs[2 * ((high >> (8 * i)) & 255)], 2);
        std::memcpy(out + 30 - 2 * i, &pairs[2 * ((low >> (8 * i)) & 255)], 2);
    }
}

std::string Hash128::hex() const {
    std::string out(HEX_DIGITS, '0');
    hex(out.data());
    return out;
}

}  // namespace zephlar
