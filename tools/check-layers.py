#!/usr/bin/env python3
"""Fails when a file of src/ includes a folder that tools/layers.txt does not allow it.

Every library takes src/ as a public include root, so the compiler would accept any include;
this keeps the layers as they are meant to be: a folder not in the file, an include of a
folder not allowed, or a cycle among the allowed folders fails the check.
"""
import os
import re
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
SRC = os.path.join(ROOT, "src")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE = re.compile(r"\.(c|cc|cpp|h|hpp|inc|mm)$")


def read_layers(path):
    allowed = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            folder, sep, rest = line.partition(":")
            if not sep:
                sys.exit(f"{path}:{number}: expected 'folder: allowed folders'")
            allowed[folder.strip()] = set(rest.split())
    return allowed


def find_cycle(allowed):
    state = {}

    def visit(node, trail):
        state[node] = "open"
        for nxt in sorted(allowed.get(node, ())):
            if state.get(nxt) == "open":
                return trail + [node, nxt]
            if nxt not in state:
                found = visit(nxt, trail + [node])
                if found:
                    return found
        state[node] = "done"
        return None

    for node in sorted(allowed):
        if node not in state:
            found = visit(node, [])
            if found:
                return found
    return None


def folder_of(include, folders):
    # The longest known folder the include's path starts with ("shell/core/app.hpp" is in
    # shell/core, not shell).
    parts = include.split("/")[:-1]
    for n in range(len(parts), 0, -1):
        candidate = "/".join(parts[:n])
        if candidate in folders:
            return candidate
    return None


def main():
    layers = "tools/layers.txt"
    allowed = read_layers(os.path.join(ROOT, layers))
    errors = []
    for folder, targets in sorted(allowed.items()):
        for target in sorted(targets - set(allowed)):
            errors.append(f"{layers}: {folder} allows {target}, which is not a listed folder")
    cycle = find_cycle(allowed)
    if cycle:
        errors.append(f"{layers}: the allowed folders form a cycle: {' -> '.join(cycle)}")
    files = 0
    for directory, _, names in os.walk(SRC):
        folder = os.path.relpath(directory, SRC).replace(os.sep, "/")
        sources = [n for n in sorted(names) if SOURCE.search(n)]
        if not sources:
            continue
        if folder not in allowed:
            errors.append(f"src/{folder}: not in {layers}")
            continue
        for name in sources:
            files += 1
            path = os.path.join(directory, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m or "/" not in m.group(1):
                        continue  # its own folder's file, or a generated one
                    target = folder_of(m.group(1), allowed)
                    if target is None or target == folder or target in allowed[folder]:
                        continue
                    errors.append(f"src/{folder}/{name}:{number}: includes {m.group(1)}, "
                                  f"but {folder} may include only: "
                                  f"{' '.join(sorted(allowed[folder])) or '(nothing)'}")
    for error in errors:
        print(error, file=sys.stderr)
    if errors:
        return 1
    print(f"layers: {files} files of {len(allowed)} folders include only what they may")
    return 0


if __name__ == "__main__":
    sys.exit(main())
