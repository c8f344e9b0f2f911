/*
 * Looks a driver word up after lowering its ASCII letters. On failure it returns a message that
 * names the operator and lists every driver word.
 */
#include "evaluate/quantile_driver.h"

#include "peg/text.h"

namespace zephlar::evaluate {

std::expected<Driver, std::string> quantile_driver(std::string_view word, std::string_view op) {
    std::string lowered(word);
    for (char& c : lowered) c = lexical::ascii_lower(c);
    if (const auto driver = driver_named(lowered)) return *driver;
    std::string words;
    for (std::size_t i = 0; i < DRIVER_COUNT; ++i) {
        // Separators give a list such as "A, B or C" for three drivers.
        words += i == 0 ? "" : i + 1 == DRIVER_COUNT ? " or " : ", ";
        words += word_of(static_cast<Driver>(i));
    }
    return std::unexpected(std::string(op) + ": driver must be " + words + ", not \"" + std::string(word) + "\"");
}

}  // namespace zephlar::evaluate
