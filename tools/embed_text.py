#!/usr/bin/env python3
"""Writes a C++ source that holds text files, each behind a function returning a string view.

  embed_text.py --out FILE.cpp --include HEADER [--namespace NS] NAME=PATH...
"""
import argparse
from pathlib import Path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--include", required=True)
    parser.add_argument("--namespace", default="dornix::shell")
    parser.add_argument("files", nargs="+", metavar="NAME=PATH")
    args = parser.parse_args()
    lines = ["// Made by tools/embed_text.py; do not edit.", f'#include "{args.include}"', "",
             f"namespace {args.namespace} {{", ""]
    for item in args.files:
        name, path = item.split("=", 1)
        data = Path(path).read_bytes()
        body = ",".join(str(b) for b in data)
        lines.append(f"namespace {{ constexpr char k_{name}[] = {{{body}{',' if data else ''}0}}; }}")
        lines.append(f"std::string_view {name}() {{ return {{k_{name}, sizeof k_{name} - 1}}; }}")
        lines.append("")
    lines.append(f"}}  // namespace {args.namespace}")
    text = "\n".join(lines) + "\n"
    out = Path(args.out)
    if not out.exists() or out.read_text() != text:
        out.write_text(text)


if __name__ == "__main__":
    main()
