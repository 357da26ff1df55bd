"""Minimal PNG reading and writing for the build: 8-bit RGBA pixels, no third-party modules.

read_png_rgba(path) -> (width, height, bytes) accepts non-interlaced 8-bit grey, grey+alpha,
RGB, RGBA and palette images and returns straight (not premultiplied) RGBA rows, top first.
write_png_rgba(path, width, height, rgba) writes a deterministic RGBA PNG (no time stamp).
"""
import struct
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"


class PngError(Exception):
    pass


def _chunks(data):
    if data[:8] != SIGNATURE:
        raise PngError("not a PNG file")
    pos = 8
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        if zlib.crc32(kind + body) != crc:
            raise PngError(f"bad CRC in chunk {kind!r}")
        yield kind, body
        pos += 12 + length
        if kind == b"IEND":
            return
    raise PngError("truncated PNG file")


def _unfilter(raw, width, height, bpp):
    stride = width * bpp
    out = bytearray(stride * height)
    prev = bytearray(stride)
    pos = 0
    for y in range(height):
        ftype = raw[pos]
        line = bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        if len(line) != stride:
            raise PngError("image data too short")
        if ftype == 1:
            for i in range(bpp, stride):
                line[i] = (line[i] + line[i - bpp]) & 0xFF
        elif ftype == 2:
            for i in range(stride):
                line[i] = (line[i] + prev[i]) & 0xFF
        elif ftype == 3:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + ((left + prev[i]) >> 1)) & 0xFF
        elif ftype == 4:
            for i in range(stride):
                a = line[i - bpp] if i >= bpp else 0
                b = prev[i]
                c = prev[i - bpp] if i >= bpp else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        elif ftype != 0:
            raise PngError(f"unknown filter type {ftype}")
        out[y * stride:(y + 1) * stride] = line
        prev = line
    return bytes(out)


def read_png_rgba(path):
    with open(path, "rb") as f:
        data = f.read()
    header = None
    palette = None
    alpha = b""
    idat = bytearray()
    for kind, body in _chunks(data):
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"PLTE":
            palette = body
        elif kind == b"tRNS":
            alpha = body
        elif kind == b"IDAT":
            idat += body
    if header is None:
        raise PngError("no IHDR chunk")
    width, height, depth, ctype, _, _, interlace = header
    if depth != 8 or interlace != 0:
        raise PngError("only 8-bit, non-interlaced images are supported")
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}.get(ctype)
    if channels is None:
        raise PngError(f"unknown colour type {ctype}")
    pixels = _unfilter(zlib.decompress(bytes(idat)), width, height, channels)
    if ctype == 6:
        return width, height, pixels
    out = bytearray()
    for i in range(width * height):
        px = pixels[i * channels:(i + 1) * channels]
        if ctype == 0:
            out += bytes((px[0], px[0], px[0], 255))
        elif ctype == 4:
            out += bytes((px[0], px[0], px[0], px[1]))
        elif ctype == 2:
            out += px + b"\xff"
        else:
            if palette is None or px[0] * 3 + 3 > len(palette):
                raise PngError("palette index out of range")
            a = alpha[px[0]] if px[0] < len(alpha) else 255
            out += palette[px[0] * 3:px[0] * 3 + 3] + bytes((a,))
    return width, height, bytes(out)


def encode_png_rgba(width, height, rgba):
    if len(rgba) != width * height * 4:
        raise PngError("pixel data does not match the size")
    stride = width * 4
    raw = b"".join(b"\x00" + rgba[y * stride:(y + 1) * stride] for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    return (SIGNATURE
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def write_png_rgba(path, width, height, rgba):
    with open(path, "wb") as f:
        f.write(encode_png_rgba(width, height, rgba))
