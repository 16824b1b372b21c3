#!/usr/bin/env python3
"""Turns config/ into the C++ tables of the compiled-in context.

The access table is resolved here from the window grants and the permission catalogs, so the
running shell only compiles patterns and never expands groups.
"""
import argparse
import json
import re
import struct
import sys
import zlib
from pathlib import Path


class ConfigError(Exception):
    pass


def hyphen(command):
    return command.replace("_", "-")


def cpp_str(s):
    out = []
    for b in s.encode("utf-8"):
        c = chr(b)
        if c == "\\":
            out.append("\\\\")
        elif c == '"':
            out.append('\\"')
        elif 0x20 <= b < 0x7F:
            out.append(c)
        else:
            out.append("\\%03o" % b)
    return '"' + "".join(out) + '"'


def sv(s):
    return "std::string_view{" + cpp_str(s) + ", " + str(len(s.encode("utf-8"))) + "}"


def decode_png_rgba(path):
    data = Path(path).read_bytes()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ConfigError(f"{path}: not a PNG file")
    pos, idat, width = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or ctype != 6 or interlace != 0:
                raise ConfigError(f"{path}: the icon must be 8-bit RGBA, not interlaced")
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    if width is None:
        raise ConfigError(f"{path}: no IHDR chunk")
    raw = zlib.decompress(idat)
    stride = width * 4
    rows, prev, i = [], bytearray(stride), 0
    for _ in range(height):
        ftype = raw[i]
        line = bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - 4] if x >= 4 else 0
            b = prev[x]
            c = prev[x - 4] if x >= 4 else 0
            if ftype == 1:
                line[x] = (line[x] + a) & 0xFF
            elif ftype == 2:
                line[x] = (line[x] + b) & 0xFF
            elif ftype == 3:
                line[x] = (line[x] + ((a + b) >> 1)) & 0xFF
            elif ftype == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if (pa <= pb and pa <= pc) else (b if pb <= pc else c)
                line[x] = (line[x] + pred) & 0xFF
            elif ftype != 0:
                raise ConfigError(f"{path}: bad PNG filter {ftype}")
        rows.append(bytes(line))
        prev = line
    return width, height, b"".join(rows)


def build_catalogs(doc):
    catalogs = []
    keys = []
    for cat in doc["catalogs"]:
        key = cat["key"]
        entries = {}
        for cmd in cat["commands"]:
            for kind in ("allow", "deny"):
                eid = f"{kind}-{hyphen(cmd)}"
                if eid in entries:
                    raise ConfigError(f"{key}: entry {eid} twice")
                entries[eid] = (cmd if kind == "allow" else "", cmd if kind == "deny" else "")
        for extra in cat.get("extra_entries", []):
            eid = extra["id"]
            if eid in entries:
                raise ConfigError(f"{key}: entry {eid} twice")
            allow, deny = extra.get("allow", ""), extra.get("deny", "")
            if bool(allow) == bool(deny):
                raise ConfigError(f"{key}: entry {eid} must name exactly one command")
            if (allow or deny) not in cat["commands"]:
                raise ConfigError(f"{key}: entry {eid} names an unknown command")
            entries[eid] = (allow, deny)
        default = cat["default"]
        catalogs.append({"key": key, "entries": dict(sorted(entries.items(), key=lambda kv: kv[0].encode())),
                         "default": default})
        keys.append(key)
    if keys != sorted(keys, key=lambda k: k.encode()):
        raise ConfigError("catalogs must be listed in key order")
    by_key = {c["key"]: c for c in catalogs}
    for c in catalogs:
        for m in c["default"] or []:
            if c["key"] == "core":
                cat_key, _, gid = m.rpartition(":")
                if cat_key not in by_key or gid != "default" or by_key[cat_key]["default"] is None:
                    raise ConfigError(f"core: member {m} names no default group")
            elif m not in c["entries"] or not m.startswith("allow-"):
                raise ConfigError(f"{c['key']}: member {m} is not an allow entry of the catalog")
    return catalogs, by_key


def family_key(catalog_key, command):
    if catalog_key == "__app-acl__":
        return command
    family = catalog_key[len("core:"):] if catalog_key.startswith("core:") else catalog_key
    return f"plugin:{family}|{command}"


def expand(by_key, qualified, seen=()):
    """The (catalog key, command) pairs a qualified permission name stands for."""
    cat_key, _, pid = qualified.rpartition(":")
    if cat_key not in by_key:
        raise ConfigError(f"unknown catalog in {qualified}")
    cat = by_key[cat_key]
    if pid == "default":
        if cat["default"] is None:
            raise ConfigError(f"{cat_key} has no default group")
        out = []
        for m in cat["default"]:
            if qualified in seen:
                raise ConfigError(f"group cycle at {qualified}")
            out += expand(by_key, m if cat_key == "core" else f"{cat_key}:{m}", seen + (qualified,))
        return out
    if pid not in cat["entries"]:
        raise ConfigError(f"unknown permission {qualified}")
    allow, deny = cat["entries"][pid]
    if deny:
        raise ConfigError(f"grants allow only: {qualified} denies")
    return [(cat_key, allow)]


def build_access(grants_doc, by_key):
    origins = grants_doc["origins"]
    window_sets = []
    table = {}
    for grant in grants_doc["grants"]:
        windows = grant["windows"]
        if windows not in window_sets:
            window_sets.append(windows)
        ws = window_sets.index(windows)
        commands = []
        for perm in grant["permissions"]:
            for cat_key, cmd in expand(by_key, perm):
                key = family_key(cat_key, cmd)
                if key not in commands:
                    commands.append(key)
        for key in commands:
            rows = table.setdefault(key, [])
            for oi in range(len(origins)):
                rows.append((oi, ws))
    ordered = sorted(table.items(), key=lambda kv: kv[0].encode())
    return origins, window_sets, ordered


WINDOW_KEYS = {
    "label": "str", "create": "bool", "url": "url", "title": "str", "width": "num", "height": "num",
    "minWidth": "optnum", "minHeight": "optnum", "maxWidth": "optnum", "maxHeight": "optnum",
    "x": "optnum", "y": "optnum", "dragDropEnabled": "bool", "center": "bool", "resizable": "bool",
    "maximizable": "bool", "minimizable": "bool", "closable": "bool", "fullscreen": "bool", "focus": "bool",
    "focusable": "bool", "transparent": "bool", "maximized": "bool", "visible": "bool", "decorations": "bool",
    "alwaysOnBottom": "bool", "alwaysOnTop": "bool", "visibleOnAllWorkspaces": "bool",
    "contentProtected": "bool", "skipTaskbar": "bool", "shadow": "bool", "incognito": "bool",
    "zoomHotkeysEnabled": "bool", "browserExtensionsEnabled": "bool", "useHttpsScheme": "bool",
    "javascriptDisabled": "bool", "allowLinkPreview": "bool", "disableInputAccessoryView": "bool",
    "generalAutofillEnabled": "bool", "hiddenTitle": "bool", "acceptFirstMouse": "bool",
}


def field_name(key):
    """The WindowSpec field of a window key: minWidth is min_width."""
    return re.sub(r"[A-Z]", lambda m: "_" + m.group().lower(), key)


def window_code(spec):
    lines = ["  shell::WindowSpec w;"]
    for k, v in spec.items():
        kind = WINDOW_KEYS.get(k)
        if kind is None:
            raise ConfigError(f"window key {k} is not supported by the generator")
        field = field_name(k)
        if kind == "str":
            lines.append(f"  w.{field} = std::string({sv(v)});")
        elif kind == "bool":
            lines.append(f"  w.{field} = {'true' if v else 'false'};")
        elif kind in ("num", "optnum"):
            lines.append(f"  w.{field} = {float(v)!r};")
        elif kind == "url":
            if v.startswith("http://") or v.startswith("https://"):
                lines.append(f"  w.url = shell::WindowUrl::external(std::string({sv(v)}));")
            else:
                lines.append(f"  w.url = shell::WindowUrl::app(std::string({sv(v)}));")
    lines.append("  return w;")
    return "\n".join(lines)


def sv_array(name, items):
    if not items:
        return f"constexpr std::span<const std::string_view> {name}{{}};\n"
    body = ", ".join(sv(i) for i in items)
    return f"constexpr std::string_view {name}_data[] = {{{body}}};\nconstexpr std::span<const std::string_view> {name}{{{name}_data}};\n"


def generate(config_dir, icon_path, icon_sizes=()):
    app = json.loads((config_dir / "app.json").read_text(encoding="utf-8"))
    win = json.loads((config_dir / "window.json").read_text(encoding="utf-8"))
    plugins = json.loads((config_dir / "plugins.json").read_text(encoding="utf-8"))
    cats_doc = json.loads((config_dir / "catalogs.json").read_text(encoding="utf-8"))
    grants_doc = json.loads((config_dir / "grants.json").read_text(encoding="utf-8"))

    catalogs, by_key = build_catalogs(cats_doc)
    origins, window_sets, access = build_access(grants_doc, by_key)
    w, h, rgba = decode_png_rgba(icon_path)

    out = []
    out.append("// Generated by tools/gen_context.py from config/. Do not edit.")
    out.append('#include "context/tables.hpp"\n')
    out.append("namespace dornix::context {\nnamespace {\n")
    out.append("constexpr std::uint8_t kIcon[] = {" + ",".join(str(b) for b in rgba) + "};\n")
    # The same icon in every size given, smallest first.
    sizes = sorted((decode_png_rgba(path) for path in icon_sizes), key=lambda image: (image[0], image[1]))
    for i, (sw, sh, srgba) in enumerate(sizes):
        out.append(f"constexpr std::uint8_t kIconSize{i}[] = {{" + ",".join(str(b) for b in srgba) + "};")
    if sizes:
        out.append("constexpr shell::Image kIconSizes_data[] = {" + ", ".join(
            f"{{kIconSize{i}, {sw}, {sh}}}" for i, (sw, sh, _) in enumerate(sizes)) + "};")
        out.append("constexpr std::span<const shell::Image> kIconSizes{kIconSizes_data};\n")
    else:
        out.append("constexpr std::span<const shell::Image> kIconSizes{};\n")

    ident, pkg, bundle = app["identity"], app["package"], app["bundle"]
    out.append(sv_array("kIconFiles", bundle["icon_files"]))
    out.append(sv_array("kExternalBin", bundle["externalBin"]))

    out.append("std::vector<shell::WindowSpec> make_windows() {\n  std::vector<shell::WindowSpec> list;")
    for i, spec in enumerate(win["windows"]):
        out.append(f"  list.push_back([] {{\n{window_code(spec)}\n  }}());")
    out.append("  return list;\n}\n")

    # Plugins, in the order in which the builder inserts them.
    plugin_rows = []
    for name in ("shell", "updater"):
        plugin_rows.append((name, json.dumps(plugins[name], ensure_ascii=False, separators=(",", ":"))))
    out.append("constexpr PluginRow kPlugins[] = {" + ", ".join(
        "{" + sv(n) + ", " + sv(j) + "}" for n, j in plugin_rows) + "};\n")

    for ci, cat in enumerate(catalogs):
        out.append(sv_array(f"kCatDefault{ci}", cat["default"] or []))
        rows = ", ".join("{" + sv(eid) + ", " + sv(a) + ", " + sv(d) + "}" for eid, (a, d) in cat["entries"].items())
        if rows:
            out.append(f"constexpr EntryRow kCatEntries{ci}_data[] = {{{rows}}};")
            out.append(f"constexpr std::span<const EntryRow> kCatEntries{ci}{{kCatEntries{ci}_data}};\n")
        else:
            out.append(f"constexpr std::span<const EntryRow> kCatEntries{ci}{{}};\n")
    out.append("constexpr CatalogRow kCatalogs[] = {" + ",\n  ".join(
        "{" + sv(c["key"]) + ", " + ("true" if c["default"] is not None else "false") +
        f", kCatDefault{ci}, kCatEntries{ci}}}" for ci, c in enumerate(catalogs)) + "};\n")

    out.append("constexpr OriginRow kOrigins[] = {" + ", ".join(
        "{true, {}}" if o.get("local") else "{false, " + sv(o["remote"]) + "}" for o in origins) + "};\n")
    for wi, ws in enumerate(window_sets):
        out.append(sv_array(f"kWindows{wi}", ws))
    for ai, (key, rows) in enumerate(access):
        out.append(f"constexpr GrantRow kGrants{ai}[] = {{" + ", ".join(
            f"{{{oi}, kWindows{wi}}}" for oi, wi in rows) + "};")
    out.append("constexpr AccessRow kAccess[] = {" + ",\n  ".join(
        "{" + sv(key) + f", kGrants{ai}}}" for ai, (key, _) in enumerate(access)) + "};\n")

    dmg = bundle["disk_image_layout"]
    out.append("const ContextTables kTables = {")
    out.append(f"  {sv(ident['display_name'])}, {sv(ident['version'])}, {sv(ident['identifier'])},")
    out.append(f"  {sv(pkg['name'])}, {sv(pkg['authors'])}, {sv(pkg['description'])}, {sv(pkg['short_name'])},")
    a = app["app"]
    out.append("  " + ", ".join("true" if a[k] else "false" for k in
                               ("allow_macos_private_api", "inject_global_api", "enable_gtk_app_id")) + ",")
    out.append(f"  {sv(app['build']['asset_dir'])},")
    out.append("  kIconFiles, kExternalBin,")
    out.append(f"  {sv(bundle['macos_minimum_version'])}, {sv(bundle['ios_minimum_version'])},")
    out.append(f"  {{{dmg['window'][0]}, {dmg['window'][1]}}}, {{{dmg['app'][0]}, {dmg['app'][1]}}}, "
               f"{{{dmg['applications'][0]}, {dmg['applications'][1]}}},")
    out.append(f"  {sv(bundle['rpm_release'])}, {int(bundle['android_minimum_sdk'])},")
    out.append("  &make_windows,")
    out.append(f"  kIcon, {w}, {h}, kIconSizes,")
    out.append("  kPlugins, kCatalogs, kOrigins, kAccess,")
    out.append("};\n")
    out.append("}  // namespace\n")
    out.append("const ContextTables& compiled_tables() { return kTables; }\n")
    out.append("}  // namespace dornix::context")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--config", required=True, type=Path)
    ap.add_argument("--icon", required=True, type=Path)
    ap.add_argument("--icon-size", action="append", default=[], type=Path,
                    help="the application's icon in one more size (repeatable)")
    ap.add_argument("--out", required=True, type=Path)
    args = ap.parse_args()
    try:
        text = generate(args.config, args.icon, args.icon_size)
    except (ConfigError, KeyError, ValueError) as e:
        print(f"gen_context: {e}", file=sys.stderr)
        return 1
    args.out.parent.mkdir(parents=True, exist_ok=True)
    tmp = args.out.with_suffix(".tmp")
    tmp.write_text(text, encoding="utf-8")
    tmp.replace(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
