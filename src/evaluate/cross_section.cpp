// Placeholder kernels: each reports that it is not built yet.
#include "evaluate/kernel.h"

namespace zephlar::evaluate {

Status kernel_NORMALIZE(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_QUANTILE(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_RANK(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_SCALE(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_SCALE_DOWN(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_VECTOR_NEUT(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_WINSORIZE(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_ZSCORE(const Call&) { return std::unexpected(std::string("not built yet")); }

}  // namespace zephlar::evaluate
