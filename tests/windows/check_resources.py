#!/usr/bin/env python3
"""Reads dornix.exe back byte for byte on the Linux side (pefile): the image header's values,
the resource directory, the version block, the icon group and its PNG images (the 32-pixel one
against the window icon compiled into the context) and the manifest.

  check_resources.py --exe build-windows/bin/dornix.exe --context build-windows/generated/context_data.cpp
"""
import argparse
import re
import struct
import sys
import unittest
import zlib

import pefile

ARGS = None

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
MANIFEST = (
    ' <assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">  <dependency>'
    '  <dependentAssembly>  <assemblyIdentity  type="win32"  name="Microsoft.Windows.Common-Controls"'
    '  version="6.0.0.0"  processorArchitecture="*"  publicKeyToken="6595b64144ccf1df"  language="*"'
    '  />  </dependentAssembly>  </dependency>  <application  xmlns="urn:schemas-microsoft-com:asm.v3">'
    '  <windowsSettings  xmlns:ws2="http://schemas.microsoft.com/SMI/2016/WindowsSettings">'
    '  <ws2:longPathAware>true</ws2:longPathAware>  </windowsSettings>  </application>  </assembly> '
).encode()


def png_chunks(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, chunks = 8, []
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunks.append((kind, data[pos + 8:pos + 8 + length]))
        pos += 12 + length
    assert pos == len(data), "trailing bytes after the last chunk"
    return chunks


def decode_rgba(data):
    chunks = png_chunks(data)
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    assert (depth, colour, interlace) == (8, 6, 0)
    raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    stride, out, prev, i = width * 4, bytearray(), bytearray(width * 4), 0
    for _ in range(height):
        ftype, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - 4] if x >= 4 else 0
            b, c = prev[x], (prev[x - 4] if x >= 4 else 0)
            if ftype == 1:
                line[x] = (line[x] + a) & 0xFF
            elif ftype == 2:
                line[x] = (line[x] + b) & 0xFF
            elif ftype == 3:
                line[x] = (line[x] + ((a + b) >> 1)) & 0xFF
            elif ftype == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        out += line
        prev = line
    return width, height, bytes(out)


def parse_version_node(data, pos):
    """One node of a version block: (key, value bytes, children, end)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, pos)
    end = pos + length
    key_end = data.index(b"\0\0", pos + 6)
    while (key_end - (pos + 6)) % 2:
        key_end = data.index(b"\0\0", key_end + 1)
    key = data[pos + 6:key_end].decode("utf-16-le")
    cursor = (key_end + 2 + 3) & ~3
    size = value_length * 2 if kind == 1 else value_length
    value = data[cursor:cursor + size]
    cursor = (cursor + size + 3) & ~3
    children = []
    while cursor < end:
        child = parse_version_node(data, cursor)
        children.append(child)
        cursor = (child[3] + 3) & ~3
    return key, value, children, end


class Resources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(ARGS.exe)
        cls.entries = {}
        cls.directories = [cls.pe.DIRECTORY_ENTRY_RESOURCE.struct]
        for rtype in cls.pe.DIRECTORY_ENTRY_RESOURCE.entries:
            cls.directories.append(rtype.directory.struct)
            for rid in rtype.directory.entries:
                cls.directories.append(rid.directory.struct)
                for lang in rid.directory.entries:
                    cls.entries[(rtype.id, rid.id, lang.id)] = lang.data.struct

    def data(self, rtype, rid):
        s = self.entries[(rtype, rid, 1033)]
        return self.pe.get_data(s.OffsetToData, s.Size)

    def test_image_header(self):
        opt = self.pe.OPTIONAL_HEADER
        self.assertEqual(self.pe.FILE_HEADER.Machine, 0x8664)
        self.assertEqual(opt.Subsystem, 2)  # GUI: no console window
        self.assertEqual((opt.MajorOperatingSystemVersion, opt.MinorOperatingSystemVersion), (6, 0))
        self.assertEqual((opt.MajorSubsystemVersion, opt.MinorSubsystemVersion), (6, 0))
        self.assertEqual(opt.SizeOfStackReserve, 1024 * 1024)
        self.assertEqual(opt.SizeOfStackCommit, 4096)
        export = opt.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"]]
        self.assertEqual((export.VirtualAddress, export.Size), (0, 0))

    def test_directory_holds_exactly_the_nine_resources(self):
        expected = {(RT_ICON, i, 1033) for i in range(1, 7)}
        expected |= {(RT_GROUP_ICON, 32512, 1033), (RT_VERSION, 1, 1033), (RT_MANIFEST, 1, 1033)}
        self.assertEqual(set(self.entries), expected)
        for s in self.entries.values():
            self.assertEqual(s.CodePage, 0)
        for d in self.directories:
            self.assertEqual((d.TimeDateStamp, d.MajorVersion, d.MinorVersion, d.Characteristics), (0, 0, 0, 0))

    def test_icon_group_and_images(self):
        group = self.data(RT_GROUP_ICON, 32512)
        self.assertEqual(len(group), 90)
        self.assertEqual(struct.unpack_from("<HHH", group), (0, 1, 6))
        sizes = []
        for i in range(6):
            w, h, colours, reserved, planes, bits, size, rid = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
            self.assertEqual((colours, reserved, planes, bits, rid), (0, 0, 1, 32, i + 1))
            image = self.data(RT_ICON, rid)
            self.assertEqual(size, len(image))
            self.assertEqual([k for k, _ in png_chunks(image)], [b"IHDR", b"IDAT", b"IEND"])
            width, height, _ = decode_rgba(image)
            self.assertEqual((width, height), (w or 256, h or 256))
            sizes.append((w, h))
        self.assertEqual(sizes, [(32, 32), (16, 16), (24, 24), (48, 48), (64, 64), (0, 0)])

    def test_first_image_is_the_window_icon(self):
        with open(ARGS.context, encoding="utf-8") as f:
            text = f.read()
        match = re.search(r"kIcon\[\] = \{([0-9,]*)\}", text)
        self.assertIsNotNone(match, "no window icon in the generated context")
        window_icon = bytes(int(b) for b in match.group(1).split(","))
        self.assertEqual(len(window_icon), 4096)
        width, height, pixels = decode_rgba(self.data(RT_ICON, 1))
        self.assertEqual((width, height), (32, 32))
        self.assertEqual(pixels, window_icon)

    def test_version_block(self):
        block = self.data(RT_VERSION, 1)
        self.assertEqual(len(block), 472)
        key, fixed, children, _ = parse_version_node(block, 0)
        self.assertEqual(key, "VS_VERSION_INFO")
        f = struct.unpack("<13I", fixed)
        self.assertEqual(f[0:2], (0xFEEF04BD, 0x00010000))
        self.assertEqual(f[2:6], (0x00000001, 0x00170000, 0x00000001, 0x00170000))  # 0.1.23.0 twice
        self.assertEqual(f[6:13], (0x3F, 0, 0x40004, 1, 0, 0, 0))
        self.assertEqual([c[0] for c in children], ["StringFileInfo", "VarFileInfo"])
        tables = children[0][2]
        self.assertEqual([t[0] for t in tables], ["000004b0"])
        strings = [(s[0], s[1].decode("utf-16-le").rstrip("\0")) for s in tables[0][2]]
        self.assertEqual(strings, [("CompanyName", "Dornix"), ("FileDescription", "Dornix"),
                                   ("FileVersion", "0.1.23"), ("ProductName", "Dornix"),
                                   ("ProductVersion", "0.1.23")])
        var = children[1][2]
        self.assertEqual([(v[0], v[1]) for v in var], [("Translation", struct.pack("<HH", 0, 0x04B0))])

    def test_manifest(self):
        manifest = self.data(RT_MANIFEST, 1)
        self.assertEqual(len(manifest), 558)
        self.assertEqual(manifest, MANIFEST)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--context", required=True)
    ARGS, rest = ap.parse_known_args()
    result = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
