// Placeholder kernels: each reports that it is not built yet.
#include "evaluate/kernel.h"

namespace zephlar::evaluate {

Status kernel_DENSIFY(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_GROUP_BACKFILL(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_GROUP_CARTESIAN_PRODUCT(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_GROUP_COUNT(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_GROUP_MAX(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_GROUP_MEAN(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_GROUP_MIN(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_GROUP_NEUTRALIZE(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_GROUP_RANK(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_GROUP_SCALE(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_GROUP_STD_DEV(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_GROUP_SUM(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_GROUP_VECTOR_NEUT(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_GROUP_ZSCORE(const Call&) { return std::unexpected(std::string("not built yet")); }

}  // namespace zephlar::evaluate
