"""Generates the project's textures under root/resource/textures/.

Usage: make_textures.py RESOURCE_DIR

Every image is RGBA8. Colour textures are sampled as sRGB, so the bytes
written here are sRGB values; normal maps hold plain linear [0, 1] encodings.
"""

import math
import os
import random
import sys

from png_file import to_byte, write_png_rgba


def clamp01(v):
    return 0.0 if v < 0.0 else 1.0 if v > 1.0 else v


def smoothstep(e0, e1, x):
    t = clamp01((x - e0) / (e1 - e0))
    return t * t * (3.0 - 2.0 * t)


class Periodic_Noise:
    """Value noise that tiles with period 1 in u and v (the lattice wraps).
    Different cell counts along u and v give streaks."""

    def __init__(self, seed, cells_u, cells_v=None):
        rng = random.Random(seed)
        self.nu = cells_u
        self.nv = cells_v if cells_v else cells_u
        self.values = [rng.random() for _ in range(self.nu * self.nv)]

    def sample(self, u, v):
        nu, nv = self.nu, self.nv
        x, y = u * nu, v * nv
        x0, y0 = math.floor(x), math.floor(y)
        fx, fy = x - x0, y - y0
        fx, fy = fx * fx * (3 - 2 * fx), fy * fy * (3 - 2 * fy)

        def at(i, j):
            return self.values[(j % nv) * nu + (i % nu)]

        a = at(x0, y0) + (at(x0 + 1, y0) - at(x0, y0)) * fx
        b = at(x0, y0 + 1) + (at(x0 + 1, y0 + 1) - at(x0, y0 + 1)) * fx
        return a + (b - a) * fy


def fbm(octaves, u, v):
    total, weight = 0.0, 0.0
    amplitude = 1.0
    for noise in octaves:
        total += noise.sample(u, v) * amplitude
        weight += amplitude
        amplitude *= 0.5
    return total / weight


def image(width, height, shade):
    """shade(x, y) -> (r, g, b, a) floats in [0, 1]."""
    pixels = bytearray(width * height * 4)
    for y in range(height):
        for x in range(width):
            r, g, b, a = shade(x, y)
            i = (y * width + x) * 4
            pixels[i:i + 4] = bytes((to_byte(r), to_byte(g), to_byte(b), to_byte(a)))
    return pixels


def save(directory, name, width, height, shade):
    write_png_rgba(os.path.join(directory, name), width, height, image(width, height, shade))


# Meshes without a material multiply their vertex colour by this, and it also
# stands in as their normal map at strength 0: plain white is the neutral value.
def default_texture(x, y):
    return (1.0, 1.0, 1.0, 1.0)


# One texture repeat is one world unit under the brushes' triplanar mapping:
# a darker rim marks unit edges, a faint line marks the half unit.
def blockout_unit_gray(x, y):
    size = 256
    base = 0.50

    def line_strength(p):
        edge = 1.0 if (p < 2 or p >= size - 2) else 0.0
        half = 0.35 if (p == size // 2 - 1 or p == size // 2) else 0.0
        return max(edge, half)

    s = max(line_strength(x), line_strength(y))
    v = base - 0.11 * s
    return (v, v, v, 1.0)


def reticle(x, y):
    """White dot and four ticks, anti-aliased, with a soft dark outline so it
    reads against snow."""
    cx = cy = 32.0
    px, py = x + 0.5 - cx, y + 0.5 - cy

    def segment_distance(ax, ay, bx, by):
        dx, dy = bx - ax, by - ay
        t = clamp01(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy))
        return math.hypot(px - (ax + t * dx), py - (ay + t * dy))

    d = math.hypot(px, py) - 2.5
    half_width = 1.4
    for sx, sy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
        d = min(d, segment_distance(sx * 9, sy * 9, sx * 20, sy * 20) - half_width)
    core = clamp01(0.5 - d)
    outline = clamp01(0.5 - (d - 1.5)) * 0.55
    alpha = core + outline * (1.0 - core)
    if alpha <= 0.0:
        return (0.0, 0.0, 0.0, 0.0)
    c = core / alpha
    return (c, c, c, alpha)


_puff_noise = [Periodic_Noise(11, 4), Periodic_Noise(12, 8), Periodic_Noise(13, 16)]


def particle_sand(x, y):
    """Soft round puff; colour is constant so filtering never darkens the rim."""
    size = 64
    u, v = (x + 0.5) / size, (y + 0.5) / size
    r = math.hypot(u - 0.5, v - 0.5) * 2.0
    lumps = fbm(_puff_noise, u, v)
    radial = 1.0 - smoothstep(0.15, 1.0, r + (lumps - 0.5) * 0.35)
    alpha = radial * radial * (0.7 + 0.3 * lumps)
    return (1.0, 0.97, 0.92, alpha)


# Pine needles for "materials/pine_tree_01.mat". The layout follows the cone
# mesh's UVs: the side fills v in [0, CONE_SIDE_V] with u going once around
# (apex at v = 0), the base disc sits in the strip below it.
CONE_SIDE_V = 0.875
CONE_RADIUS = 0.5
CONE_HEIGHT = 1.0

PINE_TIERS = 6

_tier_noise = [Periodic_Noise(21, 6), Periodic_Noise(22, 12)]
_needle_noise = [Periodic_Noise(23, 96, 12), Periodic_Noise(24, 192, 24)]
_snow_noise = [Periodic_Noise(31, 6), Periodic_Noise(32, 12), Periodic_Noise(33, 24)]


def pine_tier(u, v):
    """Position inside the branch tier, 0 at its top and 1 at its lower lip;
    the lips are wavy so the tiers do not look machined."""
    t = v * PINE_TIERS + 0.6 * (fbm(_tier_noise, u, v) - 0.5)
    return t - math.floor(t)


def pine_needles(u, v):
    return fbm(_needle_noise, u, v)


def pine_height(u, v):
    """Each tier swells towards its lip and drops under the next one."""
    t = pine_tier(u, v)
    lip = t ** 1.5 * (1.0 - smoothstep(0.9, 1.0, t))
    return 0.8 * lip + 0.2 * pine_needles(u, v)


def pine_snow(u, v):
    t = pine_tier(u, v)
    on_lip = smoothstep(0.55, 0.8, t) * (1.0 - smoothstep(0.9, 0.97, t))
    return on_lip * smoothstep(0.5, 0.6, fbm(_snow_noise, u, v))


def pine_base(x, y):
    size = 256
    u, v = (x + 0.5) / size, (y + 0.5) / size
    if v >= CONE_SIDE_V:
        return (0.10, 0.20, 0.12, 1.0)
    tv = v / CONE_SIDE_V
    t = pine_tier(u, tv)
    n = pine_needles(u, tv)
    light = 0.25 + 0.75 * t ** 1.3 * (1.0 - smoothstep(0.92, 1.0, t))
    light *= 0.65 + 0.7 * n
    dark = (0.05, 0.15, 0.09)
    bright = (0.24, 0.43, 0.22)
    g = [dark[i] + (bright[i] - dark[i]) * clamp01(light) for i in range(3)]
    s = pine_snow(u, tv)
    snow = (0.90, 0.94, 0.98)
    return tuple(g[i] + (snow[i] - g[i]) * s for i in range(3)) + (1.0,)


def encode_normal(n):
    """Object-space normal (Y up) to the channel layout the lit shader decodes:
    x from red, y from blue, z from one minus green."""
    length = math.sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2])
    nx, ny, nz = n[0] / length, n[1] / length, n[2] / length
    return ((nx + 1.0) * 0.5, (1.0 - nz) * 0.5, (ny + 1.0) * 0.5, 1.0)


def pine_normal(x, y):
    size = 256
    u, v = (x + 0.5) / size, (y + 0.5) / size
    if v >= CONE_SIDE_V:
        return encode_normal((0.0, -1.0, 0.0))
    phi = 2.0 * math.pi * u
    c, s = math.cos(phi), math.sin(phi)
    normal = (c * CONE_HEIGHT, CONE_RADIUS, s * CONE_HEIGHT)
    tangent = (-s, 0.0, c)
    down_slope = (c * CONE_RADIUS, -CONE_HEIGHT, s * CONE_RADIUS)
    tv = v / CONE_SIDE_V
    e = 1.0 / size
    dhdu = (pine_height((u + e) % 1.0, tv) - pine_height((u - e) % 1.0, tv)) / (2 * e)
    dhdv = (pine_height(u, min(tv + e, 1.0)) - pine_height(u, max(tv - e, 0.0))) / (2 * e)
    # Snow-covered parts stay smoother.
    k = 0.05 * (1.0 - 0.6 * pine_snow(u, tv))
    n = [normal[i] - k * (dhdu * tangent[i] + dhdv * down_slope[i]) for i in range(3)]
    return encode_normal(n)


_leaf_noise = [Periodic_Noise(41, 8), Periodic_Noise(42, 16), Periodic_Noise(43, 32)]


def tree_base(x, y):
    """Generic foliage for "materials/tree.mat"."""
    size = 128
    u, v = (x + 0.5) / size, (y + 0.5) / size
    h = fbm(_leaf_noise, u, v)
    return (0.10 + 0.12 * h, 0.24 + 0.22 * h, 0.10 + 0.08 * h, 1.0)


def main():
    resource = sys.argv[1]
    directory = os.path.join(resource, "textures")
    os.makedirs(directory, exist_ok=True)
    save(directory, "default_texture.png", 16, 16, default_texture)
    save(directory, "blockout_unit_gray.png", 256, 256, blockout_unit_gray)
    save(directory, "reticle.png", 64, 64, reticle)
    save(directory, "particle_sand.png", 64, 64, particle_sand)
    save(directory, "tree_pine_1_base.png", 256, 256, pine_base)
    save(directory, "tree_pine_1_normal.png", 256, 256, pine_normal)
    save(directory, "tree_01_base.png", 128, 128, tree_base)


if __name__ == "__main__":
    main()
