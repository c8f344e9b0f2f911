"""``python -m zephlar``: the command-line checker of zephlar.cli."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
