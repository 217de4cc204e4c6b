#!/usr/bin/env python3
"""Draws the program's icon (a gauge on the accent colour) at every size the
desktop and Windows want: PNGs for the icon theme, one .ico with five sizes.
The SVG beside it is the same drawing; run this after changing either."""
import math
import os
import struct
import zlib

ACCENT = (0x25, 0x63, 0xEB)
WHITE = (0xFF, 0xFF, 0xFF)
CX, CY = 0.5, 0.56
ARC_R, ARC_W = 0.29, 0.075
ARC_FROM, ARC_TO = math.radians(-30), math.radians(210)  # counter-clockwise, y up
NEEDLE_ANGLE, NEEDLE_LEN, NEEDLE_W = math.radians(55), 0.22, 0.065
DOT_R = 0.065


def in_rounded_square(x, y, r=0.22):
    dx = max(r - x, 0, x - (1 - r))
    dy = max(r - y, 0, y - (1 - r))
    return dx * dx + dy * dy <= r * r


def near_segment(x, y, ax, ay, bx, by, w):
    vx, vy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy)))
    px, py = ax + t * vx - x, ay + t * vy - y
    return px * px + py * py <= (w / 2) ** 2


def on_arc(x, y):
    dx, dy = x - CX, CY - y
    d = math.hypot(dx, dy)
    a = math.atan2(dy, dx)
    if a < ARC_FROM:
        a += 2 * math.pi
    if ARC_FROM <= a <= ARC_TO and abs(d - ARC_R) <= ARC_W / 2:
        return True
    for end in (ARC_FROM, ARC_TO):  # round caps
        ex, ey = CX + ARC_R * math.cos(end), CY - ARC_R * math.sin(end)
        if (x - ex) ** 2 + (y - ey) ** 2 <= (ARC_W / 2) ** 2:
            return True
    return False


def white(x, y):
    if (x - CX) ** 2 + (y - CY) ** 2 <= DOT_R ** 2:
        return True
    nx = CX + NEEDLE_LEN * math.cos(NEEDLE_ANGLE)
    ny = CY - NEEDLE_LEN * math.sin(NEEDLE_ANGLE)
    return near_segment(x, y, CX, CY, nx, ny, NEEDLE_W) or on_arc(x, y)


def render(size, ss=4):
    rows = []
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            cover = wcover = 0
            for sy in range(ss):
                for sx in range(ss):
                    x = (px + (sx + 0.5) / ss) / size
                    y = (py + (sy + 0.5) / ss) / size
                    if in_rounded_square(x, y):
                        cover += 1
                        if white(x, y):
                            wcover += 1
            n = ss * ss
            if cover == 0:
                row += bytes(4)
                continue
            f = wcover / cover
            rgb = [round(a * (1 - f) + b * f) for a, b in zip(ACCENT, WHITE)]
            row += bytes(rgb + [round(255 * cover / n)])
        rows.append(bytes(row))
    return rows


def png(size):
    raw = b"".join(render(size))

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    head = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    images = {}
    for size in (16, 32, 48, 64, 128, 256):
        images[size] = png(size)
        os.makedirs(os.path.join(here, str(size)), exist_ok=True)
        with open(os.path.join(here, str(size), "orvalent-desktop.png"), "wb") as f:
            f.write(images[size])
    ico_sizes = (16, 32, 48, 64, 256)
    out = struct.pack("<HHH", 0, 1, len(ico_sizes))
    offset = 6 + 16 * len(ico_sizes)
    body = b""
    for s in ico_sizes:
        data = images[s]
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        body += data
    with open(os.path.join(here, "..", "..", "windows", "orvalent.ico"), "wb") as f:
        f.write(out + body)


if __name__ == "__main__":
    main()
