"""The statistics a simulation gives for a period, in column order: one list for the results, the
report and the store."""

STATISTICS = (
    "days",
    "total_pnl",
    "annual_return",
    "sharpe",
    "turnover",
    "max_drawdown",
    "margin_bps",
    "ic",
    "rank_ic",
    "long_count",
    "short_count",
)
