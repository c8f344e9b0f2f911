// Placeholder kernels: each reports that it is not built yet.
#include "evaluate/kernel.h"

namespace zephlar::evaluate {

Status kernel_VEC_AVG(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_VEC_COUNT(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_VEC_MAX(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_VEC_MIN(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_VEC_NORM(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_VEC_RANGE(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_VEC_STDDEV(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_VEC_SUM(const Call&) { return std::unexpected(std::string("not built yet")); }

}  // namespace zephlar::evaluate
