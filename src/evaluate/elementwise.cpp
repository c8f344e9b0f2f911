// Placeholder kernels: each reports that it is not built yet.
#include "evaluate/kernel.h"

namespace zephlar::evaluate {

// Every kernel in this file has the same body: it ignores the Call, writes nothing to the output
// buffer and returns the error side of Status holding one fixed message. Whatever runs one of them
// and checks the Status sees it fail for any inputs, including a call with no inputs at all.
Status kernel_ABS(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_ADD(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_ARC_TAN(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_DIVIDE(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_INVERSE(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_LOG(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_MAX(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_MIN(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_MULTIPLY(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_NAN_MASK(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_PASTEURIZE(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_POWER(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_PURIFY(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_REVERSE(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_ROUND(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_ROUND_DOWN(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_SIGN(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_SIGNED_POWER(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_SQRT(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_SUBTRACT(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TO_NAN(const Call&) { return std::unexpected(std::string("not built yet")); }
// The logical and comparison kernels from here on, and the three after them, keep the same pattern
// as the arithmetic ones above. The unnamed Call parameter shows that no input, parameter, frame
// or output pointer is read.
Status kernel_AND(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_IF_ELSE(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_LESS(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_LESS_EQUAL(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_EQUAL(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_GREATER(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_GREATER_EQUAL(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_NOT_EQUAL(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_IS_NAN(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_IS_NOT_FINITE(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_NOT(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_OR(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_BUCKET(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_CLAMP(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TAIL(const Call&) { return std::unexpected(std::string("not built yet")); }

}  // namespace zephlar::evaluate
