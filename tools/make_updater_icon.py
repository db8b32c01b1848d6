#!/usr/bin/env python3
"""Draws the updater's application icon and writes it as a Windows .ico file.

    tools/make_updater_icon.py src/bin/updater/orvik_updater.ico

The icon is a blue disc with a white ring and a downward arrow, at 16, 32 and 48 pixels, each
image a 32-bit BGRA bitmap with its AND mask, so every Windows version shows it.
"""
import math
import struct
import sys

BLUE = (0x1E, 0x63, 0xC8)
WHITE = (0xFF, 0xFF, 0xFF)


def pixel(size, x, y):
    """The colour and coverage (0..1) at the pixel's centre."""
    c = (size - 1) / 2.0
    dx, dy = x - c, y - c
    r = math.hypot(dx, dy)
    outer = size / 2.0
    if r > outer:
        return WHITE, 0.0
    alpha = min(1.0, outer - r + 0.5)
    # The ring.
    ring_out, ring_in = outer * 0.78, outer * 0.60
    if ring_in <= r <= ring_out and not (abs(dx) < outer * 0.22 and dy > 0):
        return WHITE, alpha
    # The arrow: a shaft and a head pointing down.
    shaft = abs(dx) <= outer * 0.09 and -outer * 0.45 <= dy <= outer * 0.15
    head = 0 <= dy - outer * 0.05 <= outer * 0.35 and abs(dx) <= (outer * 0.40 - (dy - outer * 0.05))
    if shaft or head:
        return WHITE, alpha
    return BLUE, alpha


def image(size):
    rows = []
    mask_rows = []
    for y in range(size - 1, -1, -1):  # bitmaps are stored bottom-up
        row = bytearray()
        bits = 0
        mask = bytearray()
        for x in range(size):
            (r, g, b), a = pixel(size, x, y)
            row += bytes((b, g, r, int(round(a * 255))))
            bits = (bits << 1) | (1 if a == 0 else 0)
            if x % 8 == 7:
                mask.append(bits)
                bits = 0
        if size % 8:
            mask.append(bits << (8 - size % 8))
        while len(mask) % 4:
            mask.append(0)
        rows.append(bytes(row))
        mask_rows.append(bytes(mask))
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    return header + b"".join(rows) + b"".join(mask_rows)


def main():
    sizes = [16, 32, 48]
    images = [image(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s, s, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
