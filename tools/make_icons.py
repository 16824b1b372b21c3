#!/usr/bin/env python3
"""Draw the application icon and write the bundle icons into icons/.

The icon is a square with curved corners filled with an indigo-to-violet
gradient, carrying a white graph: one large central node joined by short
strokes to three smaller nodes, the left one paler. Outside the square the
image is transparent. Edges are anti-aliased by supersampling.

Only the standard library is used, and the output bytes depend on nothing but
this file, so running it again gives identical files:

  tools/make_icons.py            # (re)write icons/
  tools/make_icons.py --check    # exit 1 if icons/ is not what this script draws
"""
import argparse
import math
import pathlib
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)

# Gradient from the top-left corner to the bottom-right one.
INDIGO = (79, 70, 229)
VIOLET = (139, 92, 246)
CORNER_RADIUS = 0.22  # of the side
PALE = 0.55  # opacity of the paler node and its stroke

# The graph in unit coordinates (0..1, y down): (x, y, radius, opacity).
CENTRE = (0.50, 0.55, 0.150, 1.0)
NODES = (
    (0.215, 0.345, 0.080, PALE),  # left
    (0.765, 0.255, 0.090, 1.0),   # top right
    (0.755, 0.815, 0.080, 1.0),   # bottom right
)
STROKE = 0.050  # width of the joining strokes


def _segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = 0.0 if t < 0.0 else 1.0 if t > 1.0 else t
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def _inside_square(x, y):
    r = CORNER_RADIUS
    cx = r if x < r else 1.0 - r if x > 1.0 - r else x
    cy = r if y < r else 1.0 - r if y > 1.0 - r else y
    return 0.0 <= x <= 1.0 and 0.0 <= y <= 1.0 and (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def _white(x, y):
    """Opacity of the white graph at (x, y)."""
    cx, cy, cr, _ = CENTRE
    if (x - cx) ** 2 + (y - cy) ** 2 <= cr * cr:
        return 1.0
    best = 0.0
    for nx, ny, nr, opacity in NODES:
        if opacity <= best:
            continue
        if (x - nx) ** 2 + (y - ny) ** 2 <= nr * nr or \
                _segment_distance(x, y, cx, cy, nx, ny) <= STROKE / 2:
            best = opacity
    return best


def draw(size):
    """RGBA rows (bytes) of the icon at size x size pixels."""
    ss = 8 if size <= 64 else 4
    n = ss * ss
    offsets = [(i + 0.5) / ss for i in range(ss)]
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            # Sums of premultiplied colour and of coverage over the sub-samples.
            r = g = b = a = 0.0
            for oy in offsets:
                y = (py + oy) / size
                for ox in offsets:
                    x = (px + ox) / size
                    if not _inside_square(x, y):
                        continue
                    t = (x + y) / 2.0
                    w = _white(x, y)
                    r += (INDIGO[0] + (VIOLET[0] - INDIGO[0]) * t) * (1 - w) + 255 * w
                    g += (INDIGO[1] + (VIOLET[1] - INDIGO[1]) * t) * (1 - w) + 255 * w
                    b += (INDIGO[2] + (VIOLET[2] - INDIGO[2]) * t) * (1 - w) + 255 * w
                    a += 1.0
            if a == 0.0:
                row += b"\0\0\0\0"
                continue
            # Straight (not premultiplied) colour, as PNG stores it.
            row += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / n)))
        rows.append(bytes(row))
    return rows


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def _filter_rows(rows, bpp=4):
    """Per-row filter chosen by the usual minimum-sum-of-absolute-values rule."""
    out = bytearray()
    prev = bytes(len(rows[0]))
    for row in rows:
        candidates = []
        for ftype in range(5):
            f = bytearray(len(row))
            for i, x in enumerate(row):
                left = row[i - bpp] if i >= bpp else 0
                up = prev[i]
                upleft = prev[i - bpp] if i >= bpp else 0
                pred = (0, left, up, (left + up) // 2, _paeth(left, up, upleft))[ftype]
                f[i] = (x - pred) & 0xFF
            cost = sum(v if v < 128 else 256 - v for v in f)
            candidates.append((cost, ftype, f))
        _, ftype, f = min(candidates, key=lambda c: (c[0], c[1]))
        out.append(ftype)
        out += f
        prev = row
    return bytes(out)


def _chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + \
        struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(rows):
    """8-bit RGBA, non-interlaced, IHDR + IDAT + IEND only."""
    height, width = len(rows), len(rows[0]) // 4
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    idat = zlib.compress(_filter_rows(rows), 9)
    return b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", ihdr) + _chunk(b"IDAT", idat) + _chunk(b"IEND", b"")


def ico(images):
    """ICO of PNG images, in the order given: [(size, png bytes)]."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        dim = 0 if size >= 256 else size  # 0 stands for 256
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    return out + body


def icns(entries):
    """ICNS of PNG payloads: [(four-char type, png bytes)]."""
    body = b"".join(kind + struct.pack(">I", 8 + len(data)) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def build():
    pngs = {size: png(draw(size)) for size in SIZES}
    files = {f"{s}x{s}.png": pngs[s] for s in (16, 24, 32, 48, 64, 128, 256)}
    files["128x128@2x.png"] = pngs[256]
    # 32 first, as the executable's icon group orders them.
    files["icon.ico"] = ico([(s, pngs[s]) for s in (32, 16, 24, 48, 64, 256)])
    files["icon.icns"] = icns([
        (b"icp4", pngs[16]), (b"icp5", pngs[32]), (b"icp6", pngs[64]),
        (b"ic07", pngs[128]), (b"ic08", pngs[256]),
        (b"ic11", pngs[32]), (b"ic12", pngs[64]), (b"ic13", pngs[256]),
    ])
    return files


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=str(pathlib.Path(__file__).resolve().parent.parent / "icons"))
    ap.add_argument("--check", action="store_true", help="compare instead of writing")
    args = ap.parse_args()
    out = pathlib.Path(args.out)
    files = build()
    if args.check:
        stale = [n for n, d in files.items() if not (out / n).is_file() or (out / n).read_bytes() != d]
        for name in stale:
            print(f"{out / name} is not what tools/make_icons.py draws", file=sys.stderr)
        return 1 if stale else 0
    out.mkdir(parents=True, exist_ok=True)
    for name, data in files.items():
        (out / name).write_bytes(data)
        print(f"{out / name}: {len(data)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
