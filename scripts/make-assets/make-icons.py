#!/usr/bin/python3
"""Draws the program's icon from the logo mark in the picker page.

The mark is read from index.html (the svg inside the block "logo"), so the
icon and the page always show the same drawing; it is painted in the theme
colour on a transparent ground. Only the few SVG features the mark uses are
understood: one clip circle and filled paths made of M, L, H, V, C, S and Z.

usage: make-icons.py INDEX_HTML OUTPUT_DIR SIZE...   (writes icon-SIZE.png)
"""

import re
import struct
import sys
import zlib
from html.parser import HTMLParser
from pathlib import Path

import numpy as np

THEME = (0x00, 0x69, 0x5F)
SUPERSAMPLE = 8


class LogoReader(HTMLParser):
    """Collects the view box, the clip circle and the paths of the logo's svg."""

    def __init__(self):
        super().__init__()
        self.depth = 0  # > 0 while inside the logo block
        self.in_svg = False
        self.view_box = None
        self.circle = None
        self.paths = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if self.depth:
            self.depth += 1
        elif "logo" in (attrs.get("class") or "").split():
            self.depth = 1
            return
        if not self.depth:
            return
        if tag == "svg" and self.view_box is None:
            self.in_svg = True
            self.view_box = [float(n) for n in attrs["viewbox"].split()]
        elif self.in_svg and tag == "circle":
            self.circle = tuple(float(attrs[k]) for k in ("cx", "cy", "r"))
        elif self.in_svg and tag == "path":
            self.paths.append(attrs["d"])

    def handle_endtag(self, tag):
        if self.depth:
            self.depth -= 1
            if tag == "svg":
                self.in_svg = False


NUMBER = r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?"


def flatten(d, steps=24):
    """Turns path data into closed polygons (lists of points)."""
    tokens = re.findall(r"[MmLlHhVvCcSsZz]|" + NUMBER, d)
    polygons, points = [], []
    x = y = 0.0
    start = (0.0, 0.0)
    last_control = None
    command = None
    i = 0

    def take(n):
        nonlocal i
        values = [float(v) for v in tokens[i:i + n]]
        i += n
        return values

    def cubic(p0, p1, p2, p3):
        t = np.linspace(0, 1, steps + 1)[1:, None]
        curve = ((1 - t) ** 3 * p0 + 3 * (1 - t) ** 2 * t * p1
                 + 3 * (1 - t) * t ** 2 * p2 + t ** 3 * p3)
        points.extend(map(tuple, curve))

    while i < len(tokens):
        if re.fullmatch(r"[A-Za-z]", tokens[i]):
            command = tokens[i]
            i += 1
        relative = command.islower()
        op = command.upper()
        if op == "Z":
            if points:
                polygons.append(points)
            points = []
            x, y = start
            last_control = None
            continue
        if op == "M":
            dx, dy = take(2)
            x, y = (x + dx, y + dy) if relative else (dx, dy)
            if points:
                polygons.append(points)
            points = [(x, y)]
            start = (x, y)
            command = "l" if relative else "L"  # later pairs are line-tos
            last_control = None
        elif op == "L":
            dx, dy = take(2)
            x, y = (x + dx, y + dy) if relative else (dx, dy)
            points.append((x, y))
            last_control = None
        elif op == "H":
            (dx,) = take(1)
            x = x + dx if relative else dx
            points.append((x, y))
            last_control = None
        elif op == "V":
            (dy,) = take(1)
            y = y + dy if relative else dy
            points.append((x, y))
            last_control = None
        elif op in ("C", "S"):
            if op == "C":
                x1, y1, x2, y2, x3, y3 = take(6)
                if relative:
                    x1, y1, x2, y2 = x1 + x, y1 + y, x2 + x, y2 + y
            else:
                x2, y2, x3, y3 = take(4)
                if relative:
                    x2, y2 = x2 + x, y2 + y
                x1, y1 = (2 * x - last_control[0], 2 * y - last_control[1]) \
                    if last_control else (x, y)
            if relative:
                x3, y3 = x3 + x, y3 + y
            cubic(np.array([x, y]), np.array([x1, y1]), np.array([x2, y2]), np.array([x3, y3]))
            last_control = (x2, y2)
            x, y = x3, y3
        else:
            raise ValueError(f"path command {command} is not supported")
    if points:
        polygons.append(points)
    return polygons


def coverage(polygons, circle, view_box, size):
    """Anti-aliased coverage of the clipped polygons on a size x size grid."""
    n = size * SUPERSAMPLE
    vx, vy, vw, vh = view_box
    scale = n / vw
    centres = (np.arange(n) + 0.5) / scale
    sample_x = centres + vx
    mask = np.zeros((n, n), bool)
    for row, sy in enumerate(centres + vy):
        crossings = []
        for polygon in polygons:
            p = np.array(polygon)
            a, b = p, np.roll(p, -1, axis=0)
            spans = (a[:, 1] <= sy) != (b[:, 1] <= sy)
            a, b = a[spans], b[spans]
            crossings.extend(a[:, 0] + (sy - a[:, 1]) * (b[:, 0] - a[:, 0]) / (b[:, 1] - a[:, 1]))
        crossings.sort()
        for left, right in zip(crossings[0::2], crossings[1::2]):
            mask[row] |= (sample_x >= left) & (sample_x < right)
    cx, cy, r = circle
    gy, gx = np.meshgrid(centres + vy, sample_x, indexing="ij")
    mask &= (gx - cx) ** 2 + (gy - cy) ** 2 <= r * r
    return mask.reshape(size, SUPERSAMPLE, size, SUPERSAMPLE).mean(axis=(1, 3))


def write_png(path, alpha):
    size = alpha.shape[0]
    rgba = np.zeros((size, size, 4), np.uint8)
    rgba[..., :3] = THEME
    rgba[..., 3] = np.round(alpha * 255).astype(np.uint8)
    raw = b"".join(b"\x00" + rgba[row].tobytes() for row in range(size))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)))
        out.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        out.write(chunk(b"IEND", b""))


def main():
    index, out_dir, *sizes = sys.argv[1:]
    reader = LogoReader()
    reader.feed(Path(index).read_text(encoding="utf-8"))
    if reader.view_box is None or reader.circle is None or not reader.paths:
        sys.exit(f"{index}: no logo mark found")
    polygons = [polygon for d in reader.paths for polygon in flatten(d)]
    for size in map(int, sizes):
        path = Path(out_dir) / f"icon-{size}.png"
        write_png(path, coverage(polygons, reader.circle, reader.view_box, size))
        print(path)


if __name__ == "__main__":
    main()
