#!/usr/bin/env python3
"""Draws the four tray icons: a shield-like disc in the state's colour with a light centre mark.

Writes 32x32, 32-bit BMP-form .ico files (the form every Windows shell and Qt's reader take).
Run from this folder; the icons are committed, this script only remakes them.
"""
import math
import struct

SIZE = 32
COLOURS = {
    "tray_connected": (46, 170, 94),
    "tray_connecting": (232, 160, 32),
    "tray_protected": (214, 64, 64),
    "tray_disconnected": (128, 132, 140),
}


def pixel(x, y, colour):
    cx = cy = (SIZE - 1) / 2
    d = math.hypot(x - cx, y - cy)
    if d > 15:
        return (0, 0, 0, 0)
    alpha = 255 if d <= 14 else int(255 * (15 - d))
    r, g, b = colour
    if d < 5:
        r, g, b = 250, 250, 250
    return (b, g, r, alpha)


def icon(colour):
    rows = []
    for y in reversed(range(SIZE)):
        rows.append(b"".join(bytes(pixel(x, y, colour)) for x in range(SIZE)))
    xor = b"".join(rows)
    mask = bytes(SIZE * 4)  # 32 bits a row, all opaque: the alpha channel decides
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0, len(xor) + len(mask),
                         0, 0, 0, 0)
    image = header + xor + mask
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    return directory + entry + image


for name, colour in COLOURS.items():
    with open(f"icons/{name}.ico", "wb") as out:
        out.write(icon(colour))
