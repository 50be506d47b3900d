#!/usr/bin/python3
"""Draws the program's logo and writes desktop/assets/logo.png.

A rounded square in the accent blue (#1F86DC) holding a white ring with a
white dot at its centre; 256 x 256 pixels, 8-bit RGBA (PNG colour type 6),
edges smoothed by 4 x 4 supersampling. Only the standard library is used, so
the image can be rebuilt anywhere: scripts/make-logo.py [output]
"""
import math
import struct
import sys
import zlib

SIZE = 256
SAMPLES = 4
BLUE = (0x1F, 0x86, 0xDC)
WHITE = (0xFF, 0xFF, 0xFF)


def in_rounded_square(x, y, lo=12.0, hi=244.0, radius=52.0):
    if x < lo or x > hi or y < lo or y > hi:
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius


def in_mark(x, y):
    d = math.hypot(x - 128.0, y - 128.0)
    return 46.0 <= d <= 74.0 or d <= 20.0


def pixel(px, py):
    cover = mark = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = px + (sx + 0.5) / SAMPLES
            y = py + (sy + 0.5) / SAMPLES
            if in_rounded_square(x, y):
                cover += 1
                if in_mark(x, y):
                    mark += 1
    if cover == 0:
        return (0, 0, 0, 0)
    t = mark / cover
    rgb = tuple(round(b + (w - b) * t) for b, w in zip(BLUE, WHITE))
    return rgb + (round(255 * cover / (SAMPLES * SAMPLES)),)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "desktop/assets/logo.png"
    raw = bytearray()
    for y in range(SIZE):
        raw.append(0)  # filter: none
        for x in range(SIZE):
            raw.extend(pixel(x, y))
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
