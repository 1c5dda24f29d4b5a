#!/usr/bin/env python3
"""Fails when a file under src/ includes a header of a folder that is not
below its own in scripts/layers.txt, or of a folder the list does not name.

Usage: scripts/check-layers.py [repository root]
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"', re.MULTILINE)


def read_layers(path):
    floor_of = {}
    for floor, line in enumerate(path.read_text().splitlines()):
        line = line.split("#", 1)[0].strip()
        for folder in line.split():
            floor_of[folder] = floor
    return floor_of


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    floor_of = read_layers(root / "scripts" / "layers.txt")
    src = root / "src"
    faults = []
    for file in sorted(src.rglob("*")):
        if file.suffix not in (".cpp", ".hpp", ".h", ".cc") or not file.is_file():
            continue
        rel = file.relative_to(src)
        if len(rel.parts) == 1:
            continue  # src/main.cpp stands above every folder
        folder = rel.parts[0]
        if folder not in floor_of:
            faults.append(f"src/{rel}: folder {folder} is not in scripts/layers.txt")
            continue
        text = file.read_text(errors="replace")
        for match in INCLUDE.finditer(text):
            target = match.group(1)
            line = text.count("\n", 0, match.start()) + 1
            if target == folder:
                continue
            if target not in floor_of:
                faults.append(f"src/{rel}:{line}: includes {match.group(0).strip()}: folder {target} is not in scripts/layers.txt")
            elif floor_of[target] >= floor_of[folder]:
                how = "beside" if floor_of[target] == floor_of[folder] else "above"
                faults.append(f"src/{rel}:{line}: {folder} includes {target}, which stands {how} it: {match.group(0).strip()}")
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"{len(faults)} include(s) against the order of scripts/layers.txt", file=sys.stderr)
        return 1
    print(f"includes keep the order of scripts/layers.txt ({len(floor_of)} folders)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
