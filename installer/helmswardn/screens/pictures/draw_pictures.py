#!/usr/bin/env python3
"""Draws the screens' pictures: RGB PNG without alpha, magenta (255, 0, 255) where transparent.

Run from this folder after changing a drawing: python3 draw_pictures.py
Edges against the transparent colour stay hard, so that no pink fringe shows once it is masked.
Each picture is drawn twice from the same shapes: <name>.png at its size and <name>_2x.png at twice
its size, for a screen of scale 2. A drawing's lengths are in the first one's pixels; pixel(x, y)
of a drawing at scale s takes the device pixel and maps it back to those units.
"""
import math
import struct
import zlib

MAGENTA = (255, 0, 255)


def write_png(path, width, height, pixel):
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as out:
        out.write(png)


def mix(a, b, t):
    return tuple(int(round(a[i] * (1 - t) + b[i] * t)) for i in range(3))


def coverage(inside, x, y, n=4, scale=1):
    """The share of the device pixel's n*n samples for which inside(sx, sy) holds, in drawing units."""
    hits = 0
    for i in range(n):
        for j in range(n):
            if inside((x + (i + 0.5) / n) / scale, (y + (j + 0.5) / n) / scale):
                hits += 1
    return hits / (n * n)


def badge(path, size, fill, mark, scale=1):
    """A round badge of the colour with a white mark; hard outer edge, smooth mark."""
    c = size / 2
    r = size / 2 - 1
    def pixel(x, y):
        px, py = (x + 0.5) / scale, (y + 0.5) / scale
        if math.hypot(px - c, py - c) > r:
            return MAGENTA
        # A darker rim gives the badge its edge on white and on grey.
        if math.hypot(px - c, py - c) > r - 2:
            return mix(fill, (0, 0, 0), 0.3)
        return mix(fill, (255, 255, 255), coverage(mark, x, y, scale=scale))
    write_png(path, size * scale, size * scale, pixel)


def error_mark(size):
    c = size / 2
    w = size * 0.085
    def inside(x, y):
        dx, dy = x - c, y - c
        if max(abs(dx), abs(dy)) > size * 0.24:
            return False
        return abs(dx - dy) / math.sqrt(2) < w or abs(dx + dy) / math.sqrt(2) < w
    return inside


def info_mark(size):
    c = size / 2
    def inside(x, y):
        if math.hypot(x - c, y - size * 0.28) < size * 0.075:
            return True
        return abs(x - c) < size * 0.065 and size * 0.40 < y < size * 0.76
    return inside


def caution(path, size, scale=1):
    """A yellow triangle with a black exclamation mark."""
    top, bottom = 2.0, size - 3.0
    c = size / 2
    yellow, rim = (250, 200, 30), (150, 110, 0)
    def in_triangle(x, y, inset):
        if y < top + inset * 2 or y > bottom - inset:
            return False
        half = (y - top) / (bottom - top) * (size / 2 - 1.5) - inset * 1.6
        return abs(x - c) <= half
    def mark(x, y):
        if abs(x - c) < size * 0.06 and size * 0.34 < y < size * 0.68:
            return True
        return math.hypot(x - c, y - size * 0.79) < size * 0.065
    def pixel(x, y):
        px, py = (x + 0.5) / scale, (y + 0.5) / scale
        if not in_triangle(px, py, 0):
            return MAGENTA
        if not in_triangle(px, py, 2):
            return rim
        return mix(yellow, (20, 20, 20), coverage(mark, x, y, scale=scale))
    write_png(path, size * scale, size * scale, pixel)


def app_icon(path, size):
    """The program's icon: a blue tile with three white bands."""
    blue = (30, 80, 160)
    def pixel(x, y):
        px, py = x + 0.5, y + 0.5
        corner = 5.0
        cx = min(max(px, corner), size - corner)
        cy = min(max(py, corner), size - corner)
        if math.hypot(px - cx, py - cy) > corner:
            return MAGENTA
        for k, y0 in enumerate((0.25, 0.45, 0.65)):
            if y0 * size <= py < (y0 + 0.1) * size and 0.2 * size <= px < (0.8 - 0.12 * k) * size:
                return (255, 255, 255)
        return blue
    write_png(path, size, size, pixel)


def splash(path, width, height, top, bottom, band, scale=1):
    """A splash picture: a vertical gradient crossed by soft diagonal bands; no text."""
    def pixel(x, y):
        px, py = x / scale, y / scale
        base = mix(top, bottom, py / (height - 1))
        stripe = (math.sin((px * 0.6 + py) / 18.0) + 1) / 2
        return mix(base, band, 0.18 * stripe)
    write_png(path, width * scale, height * scale, pixel)


if __name__ == "__main__":
    app_icon("app.png", 32)
    for scale, suffix in ((1, ""), (2, "_2x")):
        badge("error%s.png" % suffix, 48, (200, 40, 40), error_mark(48), scale)
        badge("information%s.png" % suffix, 48, (40, 100, 200), info_mark(48), scale)
        caution("caution%s.png" % suffix, 48, scale)
        splash("splash_marvu%s.png" % suffix, 480, 180, (20, 50, 110), (40, 110, 190), (255, 255, 255), scale)
        splash("splash_nonbrand%s.png" % suffix, 480, 180, (90, 90, 96), (170, 170, 176), (255, 255, 255),
               scale)
