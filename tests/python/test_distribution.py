"""The installed distribution: its version everywhere it is shown, its licences, its classifiers."""

from __future__ import annotations

import subprocess
import sys
from importlib import metadata
from pathlib import Path

import zephlar

ROOT = Path(__file__).resolve().parents[2]
DISTRIBUTION = metadata.distribution("zephlar")


def test_version_is_one_and_shown_by_the_command_line(tmp_path: Path) -> None:
    assert zephlar.__version__ == DISTRIBUTION.version
    shown = subprocess.run(
        [sys.executable, "-m", "zephlar", "--version"], cwd=tmp_path, capture_output=True, text=True, check=True
    )
    assert shown.stdout == f"zephlar {DISTRIBUTION.version}\n"


def test_licences_of_the_code_compiled_into_the_module_are_installed() -> None:
    installed = {
        str(file).split("licenses/", 1)[1]: file for file in DISTRIBUTION.files or [] if "licenses/" in str(file)
    }
    assert sorted(installed) == ["LICENSE", "third_party/nanoarrow/LICENSE", "third_party/xxhash/LICENSE"]
    for name, file in installed.items():
        assert Path(file.locate()).read_bytes() == (ROOT / name).read_bytes(), name
    assert DISTRIBUTION.metadata["License-Expression"] == "MIT AND BSD-2-Clause AND Apache-2.0"


def test_classifiers_name_the_running_python() -> None:
    classifiers = DISTRIBUTION.metadata.get_all("Classifier") or []
    assert f"Programming Language :: Python :: {sys.version_info.major}.{sys.version_info.minor}" in classifiers
