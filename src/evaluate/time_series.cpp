// Placeholder kernels: each reports that it is not built yet.
#include "evaluate/kernel.h"

namespace zephlar::evaluate {

// Each kernel below takes no argument name, so its Call, inputs and output cells are not read or
// written. It builds a fresh std::string and returns it as the error of its Status through
// std::unexpected, so a caller's failure path gets the same message for every one of these
// operators, whatever the frame holds.
Status kernel_JUMP_DECAY(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_KTH_ELEMENT(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_LAST_DIFF_VALUE(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_ARG_MAX(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_ARG_MIN(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_AV_DIFF(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_BACKFILL(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_CO_SKEWNESS(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_CORR(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_COUNT_NANS(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_COVARIANCE(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_DECAY_LINEAR(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_DELAY(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_DELTA(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_IR(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_KURTOSIS(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_MAX(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_MAX_DIFF(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_MEAN(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_MIN(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_PRODUCT(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_QUANTILE(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_RANK(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_RANK_GMEAN_AMEAN_DIFF(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_REGRESSION(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_RETURNS(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_SCALE(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_STD_DEV(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_STEP(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_SUM(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_TRIPLE_CORR(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_VECTOR_PROJ(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_VECTOR_NEUT(const Call&) { return std::unexpected(std::string("not built yet")); }
Status kernel_TS_ZSCORE(const Call&) { return std::unexpected(std::string("not built yet")); }

}  // namespace zephlar::evaluate
