"""Configuration discovery: zephlar.toml or [tool.zephlar] in pyproject.toml, found upwards."""

from __future__ import annotations

from pathlib import Path

import pytest

from zephlar.config import Config, ConfigError, ConfigFinder, find_config, load_config


def write(path: Path, text: str) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    return path


def test_the_nearest_file_with_settings_wins(tmp_path: Path) -> None:
    top = write(tmp_path / "pyproject.toml", '[tool.zephlar]\nignore = ["D004"]\n')
    write(tmp_path / "a" / "pyproject.toml", '[project]\nname = "other"\n')  # no settings: passed over
    inner = write(tmp_path / "a" / "b" / "zephlar.toml", 'select = ["O"]\n')
    write(tmp_path / "a" / "b" / "pyproject.toml", '[tool.zephlar]\nselect = ["B"]\n')
    (tmp_path / "a" / "b" / "c").mkdir()

    assert find_config(str(tmp_path / "a" / "b" / "c" / "x.txt")) == str(inner)
    assert find_config(str(tmp_path / "a" / "b" / "c")) == str(inner)
    assert find_config(str(tmp_path / "a" / "x.alpha")) == str(top)
    assert load_config(str(inner)).select == ("O",)


def test_settings_are_read_with_the_catalogue_relative_to_the_file(tmp_path: Path) -> None:
    path = write(
        tmp_path / "proj" / "pyproject.toml",
        '[tool.zephlar]\nselect = ["O", "F"]\nignore = "F003"\nfields = "data/fields.csv"\n'
        "[tool.zephlar.limits]\ndepth = 8\nmax-length = 200\n",
    )
    assert load_config(str(path)) == Config(
        select=("O", "F"),
        ignore=("F003",),
        fields=str(tmp_path / "proj" / "data" / "fields.csv"),
        limits={"depth": 8.0, "max-length": 200.0},
        path=str(path),
    )


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ('selct = ["O"]\n', "unknown setting 'selct'"),
        ("select = 3\n", "select must be a list"),
        ("fields = 3\n", "fields must be the path"),
        ('[limits]\ndepth = "deep"\n', "limits must map measures to numbers"),
        ("select = [\n", "zephlar.toml"),
    ],
)
def test_bad_settings_name_the_file_and_fault(tmp_path: Path, text: str, message: str) -> None:
    path = write(tmp_path / "zephlar.toml", text)
    with pytest.raises(ConfigError, match=message):
        load_config(str(path))


def test_no_file_means_defaults_and_each_directory_is_looked_up_once(tmp_path: Path) -> None:
    finder = ConfigFinder()
    lonely = tmp_path / "nowhere" / "x.txt"
    lonely.parent.mkdir()
    if find_config(str(lonely)) is None:  # a stray configuration above tmp would change the answer
        assert finder.for_path(str(lonely)) == Config()
    path = write(tmp_path / "p" / "zephlar.toml", 'ignore = ["B"]\n')
    first = finder.for_path(str(tmp_path / "p" / "a.txt"))
    path.write_text('ignore = ["D"]\n', encoding="utf-8")
    assert finder.for_path(str(tmp_path / "p" / "b.txt")) is first
    assert first.ignore == ("B",)
