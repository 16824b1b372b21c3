#!/usr/bin/env python3
"""Write the Windows resources of dornix.exe as a .res file, from config/ and icons/.

The file holds exactly: the six application icon images (PNG, ids 1-6), their group (id 32512,
the 32-pixel image first), the version block (id 1) and the manifest (id 1: the common controls' version 6, long paths),
all in language 1033. The build turns it into an object with windres and links it in.

  tools/make_resources.py --config config --icons icons --out dornix.res
"""
import argparse
import json
import pathlib
import struct
import sys

LANG_EN_US = 1033
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
GROUP_ID = 32512  # the system's standard application-icon identifier
# Group order: 32 first (the window icon's size), then the rest ascending, 256 last.
ICON_SIZES = (32, 16, 24, 48, 64, 256)

MANIFEST = (
    ' <assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">'
    '  <dependency>  <dependentAssembly>  <assemblyIdentity  type="win32"'
    '  name="Microsoft.Windows.Common-Controls"  version="6.0.0.0"'
    '  processorArchitecture="*"  publicKeyToken="6595b64144ccf1df"  language="*"'
    '  />  </dependentAssembly>  </dependency>'
    # Paths may be as long as the system allows, not MAX_PATH only.
    '  <application  xmlns="urn:schemas-microsoft-com:asm.v3">  <windowsSettings'
    '  xmlns:ws2="http://schemas.microsoft.com/SMI/2016/WindowsSettings">'
    '  <ws2:longPathAware>true</ws2:longPathAware>  </windowsSettings>  </application>  </assembly> '
)


class ResourceError(Exception):
    pass


def png_info(data, path):
    """Checks that `data` is an 8-bit RGBA, non-interlaced PNG of IHDR, IDAT and IEND only."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ResourceError(f"{path}: not a PNG file")
    pos, chunks, ihdr = 8, [], None
    while pos < len(data):
        if pos + 12 > len(data):
            raise ResourceError(f"{path}: truncated chunk")
        length, kind = struct.unpack(">I4s", data[pos : pos + 8])
        if kind == b"IHDR":
            ihdr = data[pos + 8 : pos + 8 + length]
        chunks.append(kind)
        pos += 12 + length
    if pos != len(data) or not chunks or chunks[0] != b"IHDR" or chunks[-1] != b"IEND":
        raise ResourceError(f"{path}: malformed chunk list")
    if any(c not in (b"IHDR", b"IDAT", b"IEND") for c in chunks):
        raise ResourceError(f"{path}: chunks other than IHDR, IDAT and IEND")
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", ihdr)
    if depth != 8 or colour != 6 or interlace != 0:
        raise ResourceError(f"{path}: must be 8-bit RGBA, not interlaced")
    return width, height


def utf16z(text):
    return text.encode("utf-16-le") + b"\0\0"


def pad4(data):
    return data + b"\0" * (-len(data) % 4)


def version_node(key, value=b"", value_words=None, text=False, children=()):
    """One node of a version block: length, value length, type, key, value, children."""
    head = struct.pack("<HHH", 0, 0, 1 if text else 0) + utf16z(key)
    body = pad4(head) + value
    if children:
        body = pad4(body) + b"".join(pad4(c) for c in children[:-1]) + children[-1]
    value_length = value_words if value_words is not None else len(value)
    return struct.pack("<HH", len(body), value_length) + body[4:]


def version_block(product, version):
    parts = [int(p) for p in version.split(".")]
    if len(parts) != 3 or any(not 0 <= p <= 0xFFFF for p in parts):
        raise ResourceError(f"version {version!r} is not MAJOR.MINOR.PATCH")
    ms = (parts[0] << 16) | parts[1]
    ls = parts[2] << 16
    fixed = struct.pack(
        "<13I",
        0xFEEF04BD, 0x00010000, ms, ls, ms, ls,
        0x3F, 0, 0x40004, 1, 0, 0, 0,
    )
    strings = [
        ("CompanyName", product),
        ("FileDescription", product),
        ("FileVersion", version),
        ("ProductName", product),
        ("ProductVersion", version),
    ]
    string_nodes = [
        version_node(k, utf16z(v), value_words=len(v) + 1, text=True) for k, v in strings
    ]
    table = version_node("000004b0", text=True, children=string_nodes)
    string_info = version_node("StringFileInfo", text=True, children=[table])
    translation = version_node("Translation", struct.pack("<HH", 0x0000, 0x04B0))
    var_info = version_node("VarFileInfo", text=True, children=[translation])
    return version_node("VS_VERSION_INFO", fixed, children=[string_info, var_info])


def res_entry(rtype, rid, data, flags):
    header = struct.pack("<II", len(data), 32)
    header += struct.pack("<HHHH", 0xFFFF, rtype, 0xFFFF, rid)
    header += struct.pack("<IHHII", 0, flags, LANG_EN_US, 0, 0)
    return header + pad4(data)


def build(config_dir, icons_dir):
    app = json.loads((config_dir / "app.json").read_text(encoding="utf-8"))
    product = app["identity"]["display_name"]
    version = app["identity"]["version"]

    out = bytearray(struct.pack("<II", 0, 32) + struct.pack("<HHHH", 0xFFFF, 0, 0xFFFF, 0))
    out += struct.pack("<IHHII", 0, 0, 0, 0, 0)
    group = struct.pack("<HHH", 0, 1, len(ICON_SIZES))
    for icon_id, size in enumerate(ICON_SIZES, start=1):
        path = icons_dir / f"{size}x{size}.png"
        data = path.read_bytes()
        if png_info(data, path) != (size, size):
            raise ResourceError(f"{path}: not {size} x {size}")
        stored = 0 if size == 256 else size
        group += struct.pack("<BBBBHHIH", stored, stored, 0, 0, 1, 32, len(data), icon_id)
        out += res_entry(RT_ICON, icon_id, data, 0x1010)
    out += res_entry(RT_GROUP_ICON, GROUP_ID, group, 0x1030)
    out += res_entry(RT_VERSION, 1, version_block(product, version), 0x0030)
    out += res_entry(RT_MANIFEST, 1, MANIFEST.encode("utf-8"), 0x0030)
    return bytes(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--config", required=True, type=pathlib.Path)
    ap.add_argument("--icons", required=True, type=pathlib.Path)
    ap.add_argument("--out", required=True, type=pathlib.Path)
    args = ap.parse_args()
    try:
        data = build(args.config, args.icons)
    except (ResourceError, OSError, KeyError, ValueError) as e:
        print(f"make_resources: {e}", file=sys.stderr)
        return 1
    args.out.write_bytes(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
