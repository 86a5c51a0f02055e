#!/usr/bin/env python3
"""Draws the helpers' icon (the mark of ui/assets-src/orvane-velmora-icon.svg)
into a Windows .ico of PNG-compressed images, in the order Windows expects:
32, 16, 24, 48, 64 and 256 pixels.

    tools/draw_helper_icon.py resources/velmora.ico

Only the standard library: shapes are signed distance fields in the SVG's
106-unit view box, and a pixel's coverage comes from its distance to the edge,
which anti-aliases without supersampling.
"""
import math
import struct
import sys
import zlib

SIZES = (32, 16, 24, 48, 64, 256)
VIEW = 106.0
TOP = (0xFF, 0x36, 0x50)     # gradient start, top left
BOTTOM = (0xFF, 0x7A, 0x59)  # gradient end, bottom right


def rounded_rect(x, y):
    # x, y in [3, 103], corner radius 26
    qx = abs(x - 53.0) - (50.0 - 26.0)
    qy = abs(y - 53.0) - (50.0 - 26.0)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - 26.0


def segment(x, y, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - (ax + t * dx), y - (ay + t * dy))


def coverage(distance, unit):
    return max(0.0, min(1.0, 0.5 - distance / unit))


def pixel(px, py, size):
    unit = VIEW / size
    x, y = (px + 0.5) * unit, (py + 0.5) * unit
    body = coverage(rounded_rect(x, y), unit)
    vee = min(segment(x, y, 30, 34, 53, 76), segment(x, y, 53, 76, 76, 34)) - 4.5
    bars = min(segment(x, y, 20, 50, 20, 58), segment(x, y, 86, 50, 86, 58)) - 3.0
    stroke = max(coverage(vee, unit), 0.85 * coverage(bars, unit))
    alpha = stroke + body * (1.0 - stroke)
    if alpha <= 0.0:
        return (0, 0, 0, 0)
    t = max(0.0, min(1.0, ((x - 3.0) + (y - 3.0)) / 200.0))
    rgb = []
    for a, b in zip(TOP, BOTTOM):
        base = a + (b - a) * t
        rgb.append(round((255.0 * stroke + base * body * (1.0 - stroke)) / alpha))
    return (*rgb, round(alpha * 255.0))


def png(size):
    rows = bytearray()
    for py in range(size):
        rows.append(0)  # filter: none
        for px in range(size):
            rows.extend(pixel(px, py, size))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, data = b"", b""
    for size, image in images:
        side = 0 if size >= 256 else size  # 0 stands for 256
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset + len(data))
        data += image
    return out + entries + data


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: draw_helper_icon.py OUT.ico")
    with open(sys.argv[1], "wb") as out:
        out.write(ico([(size, png(size)) for size in SIZES]))


if __name__ == "__main__":
    main()
