#!/usr/bin/env python3
"""Makes the app icons in icons/ from the one source image icons/source/icon.png (1024 x 1024 RGBA).

    make-icons.py           derive 32x32.png, 128x128.png, 128x128@2x.png, icon.icns, icon.ico
    make-icons.py --draw    first (re)draw the source image, then derive

Only Python's standard library is used; the output is byte-for-byte reproducible.
"""
import math
import struct
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "config"))
from png_rgba import encode_png_rgba, read_png_rgba, write_png_rgba  # noqa: E402

ICONS = ROOT / "icons"
SOURCE = ICONS / "source" / "icon.png"
MASTER = 1024


def rounded_box_distance(px, py, cx, cy, hw, hh, r):
    """Signed distance from a point to a rounded rectangle (negative inside)."""
    qx = abs(px - cx) - hw + r
    qy = abs(py - cy) - hh + r
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def draw_source():
    """A rounded square with a teal-to-blue gradient and a white "T"."""
    size = MASTER
    top = (13, 148, 136)
    bottom = (29, 78, 216)
    rgba = bytearray(size * size * 4)
    c = size / 2
    for y in range(size):
        t = y / (size - 1)
        bg = [round(top[i] + (bottom[i] - top[i]) * t) for i in range(3)]
        py = y + 0.5
        for x in range(size):
            px = x + 0.5
            d_tile = rounded_box_distance(px, py, c, c, 440, 440, 200)
            cover = min(max(0.5 - d_tile, 0.0), 1.0)
            if cover == 0.0:
                continue
            d_bar = rounded_box_distance(px, py, c, 330, 260, 62, 40)
            d_stem = rounded_box_distance(px, py, c, 540, 62, 250, 40)
            glyph = min(max(0.5 - min(d_bar, d_stem), 0.0), 1.0)
            i = (y * size + x) * 4
            for k in range(3):
                rgba[i + k] = round(bg[k] + (255 - bg[k]) * glyph)
            rgba[i + 3] = round(255 * cover)
    SOURCE.parent.mkdir(parents=True, exist_ok=True)
    write_png_rgba(SOURCE, size, size, bytes(rgba))


def halve(size, rgba):
    """Box filter to half size, averaging in premultiplied alpha."""
    half = size // 2
    out = bytearray(half * half * 4)
    for y in range(half):
        for x in range(half):
            acc = [0, 0, 0, 0]
            for dy in (0, 1):
                for dx in (0, 1):
                    i = ((2 * y + dy) * size + 2 * x + dx) * 4
                    a = rgba[i + 3]
                    acc[0] += rgba[i] * a
                    acc[1] += rgba[i + 1] * a
                    acc[2] += rgba[i + 2] * a
                    acc[3] += a
            o = (y * half + x) * 4
            if acc[3]:
                for k in range(3):
                    out[o + k] = min(255, (acc[k] + acc[3] // 2) // acc[3])
            out[o + 3] = (acc[3] + 2) // 4
    return half, bytes(out)


def icns(entries):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def ico(pngs):
    """An icon directory whose entries are PNG images (size 256 is written as 0)."""
    header = struct.pack("<HHH", 0, 1, len(pngs))
    offset = 6 + 16 * len(pngs)
    directory = b""
    for size, data in pngs:
        dim = 0 if size >= 256 else size
        directory += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return header + directory + b"".join(data for _, data in pngs)


def main():
    if "--draw" in sys.argv[1:] or not SOURCE.exists():
        draw_source()
    size, height, rgba = read_png_rgba(SOURCE)
    if (size, height) != (MASTER, MASTER):
        sys.exit(f"{SOURCE} must be {MASTER} x {MASTER}")
    png = {MASTER: encode_png_rgba(size, size, rgba)}
    pixels = {MASTER: rgba}
    while size > 16:
        size, rgba = halve(size, rgba)
        pixels[size] = rgba
        png[size] = encode_png_rgba(size, size, rgba)

    (ICONS / "32x32.png").write_bytes(png[32])
    (ICONS / "128x128.png").write_bytes(png[128])
    (ICONS / "128x128@2x.png").write_bytes(png[256])
    (ICONS / "icon.icns").write_bytes(icns([
        (b"icp4", png[16]), (b"icp5", png[32]), (b"ic11", png[32]), (b"icp6", png[64]),
        (b"ic12", png[64]), (b"ic07", png[128]), (b"ic08", png[256]), (b"ic13", png[256]),
        (b"ic09", png[512]), (b"ic14", png[512]), (b"ic10", png[1024]),
    ]))
    (ICONS / "icon.ico").write_bytes(ico([(s, png[s]) for s in (16, 32, 64, 128, 256)]))
    print("icons written to", ICONS)


main()
