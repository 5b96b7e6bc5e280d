#!/usr/bin/env python3
"""Draws Belvoran's icon and writes it as PNG files and a Windows .ico.

  make_icon.py OUTDIR

The icon is a blue rounded square holding a white record card with three lines: a call
record file. Drawn here (supersampled for smooth edges), with only the standard library, so
the build needs no image tools. Writes OUTDIR/belvoran.ico (16, 24, 32, 48 as bitmaps, 256 as
PNG) and OUTDIR/belvoran-N.png for N in 16, 32, 48, 64, 128, 256.
"""

import os
import struct
import sys
import zlib

BLUE = (28, 99, 196)
WHITE = (255, 255, 255)
INK = (22, 62, 120)
SUPER = 4  # samples per pixel along each axis


def rounded_rect(x, y, x0, y0, x1, y1, r):
    """Whether (x, y) lies in the rectangle [x0,x1]x[y0,y1] with corners of radius r."""
    if not (x0 <= x <= x1 and y0 <= y <= y1):
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def colour_at(x, y):
    """The icon's colour (RGB, alpha 0..1) at a point of the unit square."""
    if not rounded_rect(x, y, 0.04, 0.04, 0.96, 0.96, 0.2):
        return (0, 0, 0), 0.0
    if rounded_rect(x, y, 0.27, 0.17, 0.73, 0.83, 0.05):
        for line_y, end in ((0.35, 0.63), (0.5, 0.63), (0.65, 0.52)):
            if abs(y - line_y) <= 0.045 and 0.37 <= x <= end:
                return INK, 1.0
        return WHITE, 1.0
    return BLUE, 1.0


def render(size):
    """Rows of RGBA bytes, top row first."""
    rows = []
    n = size * SUPER
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = a = 0.0
            for sy in range(SUPER):
                for sx in range(SUPER):
                    (cr, cg, cb), ca = colour_at((px * SUPER + sx + 0.5) / n,
                                                 (py * SUPER + sy + 0.5) / n)
                    r += cr * ca
                    g += cg * ca
                    b += cb * ca
                    a += ca
            if a:
                row += bytes((round(r / a), round(g / a), round(b / a)))
            else:
                row += b"\0\0\0"
            row.append(round(255 * a / (SUPER * SUPER)))
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    raw = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib(size, rows):
    """An icon image as a 32-bit bitmap: header, BGRA rows bottom up, an all-clear AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes(row[i + k] for i in range(0, len(row), 4) for k in (2, 1, 0, 3))
                      for row in reversed(rows))
    mask = b"\0" * (((size + 31) // 32) * 4 * size)
    return header + pixels + mask


def ico(images):
    """images: (size, data) pairs."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        body += data
    return out + body


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    out = argv[1]
    os.makedirs(out, exist_ok=True)
    rendered = {size: render(size) for size in (16, 24, 32, 48, 64, 128, 256)}
    for size in (16, 32, 48, 64, 128, 256):
        with open(os.path.join(out, "belvoran-%d.png" % size), "wb") as f:
            f.write(png(size, rendered[size]))
    images = [(size, dib(size, rendered[size])) for size in (16, 24, 32, 48)]
    images.append((256, png(256, rendered[256])))
    with open(os.path.join(out, "belvoran.ico"), "wb") as f:
        f.write(ico(images))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
