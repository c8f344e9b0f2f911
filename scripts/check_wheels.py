"""Checks the built wheels for what auditwheel allows but a release must not have.

auditwheel's policy must be the expected one (manylinux_2_17); and although the manylinux policies
allow libstdc++, the module must need no C++ runtime of the target machine. It must export only
its entry points, so that the C++ runtime linked into it (operator new among its symbols) cannot
be taken for another module's. The classifiers must be known to PyPI.

    python scripts/check_wheels.py --policy manylinux_2_17_x86_64 --pyproject pyproject.toml WHEEL...

Runs in the tools' environment of build_wheels.sh (auditwheel, pyelftools, trove-classifiers).
"""

from __future__ import annotations

import argparse
import io
import json
import subprocess
import sys
import tomllib
import zipfile

from elftools.elf.elffile import ELFFile
from trove_classifiers import classifiers, deprecated_classifiers

C_PLUS_PLUS_RUNTIMES = ("libstdc++", "libc++", "libgcc_s", "libunwind")


def module_problems(name: str, data: bytes) -> list[str]:
    elf = ELFFile(io.BytesIO(data))
    dynamic = elf.get_section_by_name(".dynamic")
    needed = [tag.needed for tag in dynamic.iter_tags() if tag.entry.d_tag == "DT_NEEDED"]
    problems = [f"{name} needs {lib}" for lib in needed if lib.startswith(C_PLUS_PLUS_RUNTIMES)]
    exported = sorted(
        symbol.name
        for symbol in elf.get_section_by_name(".dynsym").iter_symbols()
        if symbol.name and symbol["st_shndx"] != "SHN_UNDEF" and symbol["st_info"]["bind"] != "STB_LOCAL"
    )
    if not exported or any(not symbol.startswith("PyInit_") for symbol in exported):
        problems.append(f"{name} exports {exported[:8]}, not only its PyInit functions")
    return problems


def wheel_problems(wheel: str, policy: str) -> list[str]:
    shown = subprocess.run(
        [sys.executable, "-m", "auditwheel", "show", "--json", wheel], capture_output=True, text=True, check=True
    )
    report = json.loads(shown.stdout)
    problems = []
    if report["overall_tag"] != policy:
        problems.append(f"auditwheel's policy is {report['overall_tag']}, not {policy}")
    if report["external_libs"]:
        problems.append(f"needs libraries outside the policy: {sorted(report['external_libs'])}")
    if report["unsupported_isa"]:
        problems.append("uses instructions beyond the x86_64 baseline")
    with zipfile.ZipFile(wheel) as archive:
        modules = [name for name in archive.namelist() if name.endswith(".so")]
        if len(modules) != 1:
            problems.append(f"holds {modules}, not one extension module")
        for name in modules:
            problems += module_problems(name, archive.read(name))
    return problems


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--policy", required=True)
    parser.add_argument("--pyproject", required=True)
    parser.add_argument("wheels", nargs="+")
    options = parser.parse_args()
    problems = []
    for wheel in options.wheels:
        problems += [f"{wheel}: {problem}" for problem in wheel_problems(wheel, options.policy)]
    with open(options.pyproject, "rb") as file:
        listed = tomllib.load(file)["project"]["classifiers"]
    problems += [
        f"pyproject.toml: unknown or deprecated classifier {item!r}"
        for item in listed
        if item not in classifiers or item in deprecated_classifiers
    ]
    for problem in problems:
        print(problem, file=sys.stderr)
    print(f"checked {len(options.wheels)} wheels: {'problems found' if problems else 'all good'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
