// Placeholder kernels: each reports that it is not built yet.
#include "evaluate/kernel.h"

namespace zephlar::evaluate {

Status kernel_DAYS_FROM_LAST_CHANGE(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_HUMP(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_TARGET_TVR_DECAY(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_TARGET_TVR_DELTA_LIMIT(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_TARGET_TVR_HUMP(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_FILTER(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_KEEP(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TRADE_WHEN(const Call&) { return std::unexpected(std::string("not built yet")); }

}  // namespace zephlar::evaluate
