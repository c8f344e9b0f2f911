"""The panel that ``evaluate`` and ``simulate`` compute on: its options and its loading."""

from __future__ import annotations

import argparse
import re
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from ..panel import Panel

SYNTHETIC = re.compile(r"synthetic(?::(\d+)x(\d+))?$")


def add_data_arguments(command: argparse.ArgumentParser) -> None:
    command.add_argument("--data", required=True, metavar="PANEL",
                         help="long-format Parquet file or directory, or synthetic[:DAYSxINSTRUMENTS]")
    command.add_argument("--date", default="date", help="the date column of --data (default: date)")
    command.add_argument("--instrument", default="instrument",
                         help="the instrument column of --data (default: instrument)")


def load_panel(options: argparse.Namespace) -> Panel:
    """The panel --data names; ValueError or OSError when it cannot be read."""
    from ..panel import Panel

    synthetic = SYNTHETIC.match(options.data)
    if synthetic:
        days, instruments = synthetic.groups()
        return Panel.synthetic(int(days or 500), int(instruments or 200))
    return Panel.from_parquet(options.data, date=options.date, instrument=options.instrument)
