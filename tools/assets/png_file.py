"""Minimal PNG writer (RGBA8, no interlace) for the asset generators.

Only the standard library: the generators run on a bare Python 3.
"""

import struct
import zlib


def _chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def write_png_rgba(path, width, height, pixels):
    """pixels: bytes-like of width * height * 4, rows top to bottom."""
    assert len(pixels) == width * height * 4
    stride = width * 4
    raw = bytearray()
    for y in range(height):
        raw.append(0)  # filter: none; zlib does the work
        raw += pixels[y * stride:(y + 1) * stride]
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    data = b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header) + \
        _chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + _chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def to_byte(v):
    """0..1 float to 0..255, rounded and clamped."""
    return max(0, min(255, int(v * 255.0 + 0.5)))
