#!/usr/bin/env python3
"""Draws the program's icon: desktop/tqdbbackup.svg and its PNG sizes.

One description of the picture (a workspace database going into a backup)
gives both the SVG and the PNGs, rasterised here with 4x4 samples per
pixel, so nothing beyond Python is needed:
    python3 scripts/icon.py [folder]   (default: desktop/)
"""
import math
import os
import struct
import sys
import zlib

BLUE = (0x2B, 0x5D, 0x8A)
DARK = (0x1B, 0x3F, 0x60)
PAPER = (0xEE, 0xF2, 0xF6)
ORANGE = (0xF0, 0x9A, 0x28)
WHITE = (0xFF, 0xFF, 0xFF)

# Shapes in painting order, on a 256 x 256 canvas.
SHAPES = [
    ("roundrect", BLUE, (16, 16, 224, 224, 44)),
    ("rect", PAPER, (52, 62, 136, 112)),            # the cylinder's side
    ("ellipse", PAPER, (120, 174, 68, 22)),         # its bottom
    ("ellipse", (0xC9, 0xD6, 0xE3), (120, 62, 68, 22)),  # its top
    ("band", DARK, (120, 102, 68, 22, 7)),          # two bands round it
    ("band", DARK, (120, 140, 68, 22, 7)),
    ("circle", ORANGE, (184, 184, 52)),
    ("polygon", WHITE, [(170, 146), (198, 146), (198, 180), (218, 180), (184, 218), (150, 180), (170, 180)]),
]


def svg_text():
    out = ['<?xml version="1.0" encoding="UTF-8"?>',
           '<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">']
    def colour(c):
        return "#%02x%02x%02x" % c
    for kind, c, g in SHAPES:
        if kind == "roundrect":
            x, y, w, h, r = g
            out.append(f'  <rect x="{x}" y="{y}" width="{w}" height="{h}" rx="{r}" fill="{colour(c)}"/>')
        elif kind == "rect":
            x, y, w, h = g
            out.append(f'  <rect x="{x}" y="{y}" width="{w}" height="{h}" fill="{colour(c)}"/>')
        elif kind == "ellipse":
            cx, cy, rx, ry = g
            out.append(f'  <ellipse cx="{cx}" cy="{cy}" rx="{rx}" ry="{ry}" fill="{colour(c)}"/>')
        elif kind == "band":
            cx, cy, rx, ry, w = g
            out.append(f'  <path d="M {cx - rx} {cy} A {rx} {ry} 0 0 0 {cx + rx} {cy}" fill="none" '
                       f'stroke="{colour(c)}" stroke-width="{w}"/>')
        elif kind == "circle":
            cx, cy, r = g
            out.append(f'  <circle cx="{cx}" cy="{cy}" r="{r}" fill="{colour(c)}"/>')
        elif kind == "polygon":
            points = " ".join(f"{x},{y}" for x, y in g)
            out.append(f'  <polygon points="{points}" fill="{colour(c)}"/>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def inside(kind, g, x, y):
    if kind == "roundrect":
        x0, y0, w, h, r = g
        if not (x0 <= x <= x0 + w and y0 <= y <= y0 + h):
            return False
        cx = min(max(x, x0 + r), x0 + w - r)
        cy = min(max(y, y0 + r), y0 + h - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    if kind == "rect":
        x0, y0, w, h = g
        return x0 <= x <= x0 + w and y0 <= y <= y0 + h
    if kind == "ellipse":
        cx, cy, rx, ry = g
        return ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1
    if kind == "band":
        # The lower half of the ellipse's outline, w wide.
        cx, cy, rx, ry, w = g
        if y < cy:
            return False
        outer = ((x - cx) / (rx + w / 2)) ** 2 + ((y - cy) / (ry + w / 2)) ** 2 <= 1
        inner = ((x - cx) / (rx - w / 2)) ** 2 + ((y - cy) / (ry - w / 2)) ** 2 < 1
        return outer and not inner
    if kind == "circle":
        cx, cy, r = g
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    if kind == "polygon":
        hit = False
        n = len(g)
        for i in range(n):
            (x1, y1), (x2, y2) = g[i], g[(i + 1) % n]
            if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
                hit = not hit
        return hit
    return False


def render(size):
    scale = 256.0 / size
    rows = []
    for py in range(size):
        row = bytearray([0])  # PNG filter: none
        for px in range(size):
            r = g = b = a = 0.0
            for sy in range(4):
                for sx in range(4):
                    x = (px + (sx + 0.5) / 4) * scale
                    y = (py + (sy + 0.5) / 4) * scale
                    colour = None
                    for kind, c, geometry in SHAPES:
                        if inside(kind, geometry, x, y):
                            colour = c
                    if colour:
                        r += colour[0]
                        g += colour[1]
                        b += colour[2]
                        a += 1
            if a:
                row += bytes((round(r / a), round(g / a), round(b / a), round(255 * a / 16)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "desktop")
    with open(os.path.join(folder, "tqdbbackup.svg"), "w") as f:
        f.write(svg_text())
    for size in (16, 24, 32, 48, 64, 128, 256):
        with open(os.path.join(folder, f"tqdbbackup-{size}.png"), "wb") as f:
            f.write(render(size))


if __name__ == "__main__":
    main()
