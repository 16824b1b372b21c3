#!/usr/bin/env python3
"""Turns the key table (src/shell/services/keys.json) into the rows each of its readers compiles.

  gen_keys.py --keys keys.json --out DIR

writes into DIR, each the body of an array or map initialiser that its reader includes:
  key_names.inc      {"NAME", "Code"} for the accelerator parser, one row a name
  key_codes_x11.inc  {"Code", evdev} for the X11 shortcut driver
  key_codes_win.inc  {"Code", {scan, vk}} for the Windows one (vk 0: the layout's key); only
                     the keys that have a scan code, so the others cannot be grabbed there
"""
import argparse
import json
import re
import sys
from pathlib import Path

from gen_context import cpp_str


class TableError(Exception):
    pass


CODE = re.compile(r"[A-Za-z][A-Za-z0-9]*")
VK = re.compile(r"VK_[A-Z0-9_]+")
SCAN = re.compile(r"(?:(E0) )?([0-9A-F]{2})")


def scan_value(text, code):
    m = SCAN.fullmatch(text)
    if not m:
        raise TableError(f"{code}: win_scan {text!r} is neither \"xx\" nor \"E0 xx\" (upper-case hex)")
    value = int(m.group(2), 16)
    if value == 0:
        raise TableError(f"{code}: win_scan 00 names no key")
    return (0xE000 if m.group(1) else 0) | value


def read(path):
    doc = json.loads(Path(path).read_text(encoding="utf-8"))
    codes, names = set(), set()
    keys = []
    for row in doc["keys"]:
        code = row["code"]
        unknown = set(row) - {"code", "names", "evdev", "win_scan", "win_vk"}
        if unknown:
            raise TableError(f"{code}: unknown fields {sorted(unknown)}")
        if not CODE.fullmatch(code):
            raise TableError(f"{code!r} is not a code value")
        if code in codes:
            raise TableError(f"{code}: listed twice")
        codes.add(code)
        if not row["names"]:
            raise TableError(f"{code}: no names")
        for name in row["names"]:
            # The parser upper-cases a word and trims its white space before it looks it up, and a
            # '+' separates the words: a name outside that form could never be written.
            if not name or name != name.upper() or "+" in name or name != name.strip():
                raise TableError(f"{code}: the name {name!r} cannot be written in an accelerator")
            if name in names:
                raise TableError(f"{code}: the name {name!r} names another key too")
            names.add(name)
        evdev = row["evdev"]
        # X key codes are one byte and 8 more than the input-event code.
        if not isinstance(evdev, int) or not 1 <= evdev <= 247:
            raise TableError(f"{code}: evdev {evdev!r} is no X key code")
        scan = scan_value(row["win_scan"], code) if "win_scan" in row else None
        vk = row.get("win_vk")
        if vk is not None and (scan is None or not VK.fullmatch(vk)):
            raise TableError(f"{code}: win_vk {vk!r} needs a win_scan and the name of a VK_ constant")
        keys.append({"code": code, "names": row["names"], "evdev": evdev, "scan": scan, "vk": vk})
    return keys


def generate(keys):
    head = "// Made by tools/gen_keys.py from src/shell/services/keys.json; do not edit.\n"
    names = "".join(f"{{{cpp_str(n)}, {cpp_str(k['code'])}}},\n" for k in keys for n in k["names"])
    x11 = "".join(f"{{{cpp_str(k['code'])}, {k['evdev']}}},\n" for k in keys)
    win = "".join(f"{{{cpp_str(k['code'])}, {{0x{k['scan']:04X}, {k['vk'] or 0}}}}},\n"
                  for k in keys if k["scan"] is not None)
    return {"key_names.inc": head + names, "key_codes_x11.inc": head + x11, "key_codes_win.inc": head + win}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--keys", required=True, type=Path)
    ap.add_argument("--out", required=True, type=Path)
    args = ap.parse_args()
    try:
        files = generate(read(args.keys))
    except (TableError, KeyError, TypeError, ValueError) as e:
        print(f"gen_keys: {args.keys}: {e}", file=sys.stderr)
        return 1
    args.out.mkdir(parents=True, exist_ok=True)
    for name, text in files.items():
        out = args.out / name
        # Unchanged tables keep their time stamp, so their readers are not compiled again.
        if not out.exists() or out.read_text(encoding="utf-8") != text:
            out.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
