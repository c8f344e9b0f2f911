"""The README's Layout section names the tree as it is: every path it names exists, and every
folder of the sources and of the package is named."""

from __future__ import annotations

import re
from pathlib import Path

ROOT = Path(__file__).parents[2]


def layout() -> str:
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    return text.split("\n## Layout\n", 1)[1].split("\n## ", 1)[0]


def test_layout_names_every_folder_and_only_what_exists() -> None:
    named = set(re.findall(r"`([\w./-]+)`", layout()))
    paths = {name for name in named if "/" in name or (ROOT / name).is_dir()}
    assert paths, "the Layout section names no paths"
    assert sorted(name for name in paths if not (ROOT / name).exists()) == []
    folders = [
        path.relative_to(ROOT).as_posix()
        for parent in ("src", "python/zephlar")
        for path in sorted((ROOT / parent).iterdir())
        if path.is_dir() and not path.name.startswith((".", "_"))
    ]
    assert [folder for folder in folders if folder not in paths] == []
