"""Generates the project's meshes as glTF binaries under root/resource/.

Usage: make_meshes.py RESOURCE_DIR

Conventions (those of the game): Y is up, a model faces +Z, its left is +X,
one unit is one metre, triangles wind counter-clockwise seen from outside.
Vertex colours are linear RGBA; meshes that need no tint carry none.
"""

import math
import os
import sys

from glb_file import write_glb


def srgb(r, g, b):
    """Colour picked in sRGB (0-255) to the linear value the shaders multiply."""
    def lin(c):
        c /= 255.0
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    return (lin(r), lin(g), lin(b), 1.0)


WHITE = (1.0, 1.0, 1.0, 1.0)


def sub(a, b):
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def normalize(v):
    length = math.sqrt(dot(v, v))
    return (v[0] / length, v[1] / length, v[2] / length)


class Mesh:
    def __init__(self):
        self.positions, self.normals, self.uvs, self.colors, self.indices = [], [], [], [], []

    def vertex(self, position, normal, uv, color=WHITE):
        self.positions.append(tuple(position))
        self.normals.append(normalize(normal))
        self.uvs.append(tuple(uv))
        self.colors.append(tuple(color))
        return len(self.positions) - 1

    def triangle(self, a, b, c):
        """Adds a triangle wound so that it faces along its vertex normals;
        slivers of zero area (at poles and tips) are dropped."""
        p = self.positions
        face = cross(sub(p[b], p[a]), sub(p[c], p[a]))
        if dot(face, face) < 1e-18:
            return
        n = self.normals
        along = tuple(n[a][k] + n[b][k] + n[c][k] for k in range(3))
        if dot(face, along) < 0:
            b, c = c, b
        self.indices += [a, b, c]

    def quad(self, a, b, c, d):
        self.triangle(a, b, c)
        self.triangle(a, c, d)

    def merge(self, other, transform=lambda p: p, rotate=lambda n: n):
        base = len(self.positions)
        for p, n, uv, c in zip(other.positions, other.normals, other.uvs, other.colors):
            self.vertex(transform(p), rotate(n), uv, c)
        self.indices += [i + base for i in other.indices]


def y_to_x(v):
    """Rotation of -90 degrees about Z: the +Y axis becomes +X."""
    return (v[1], -v[0], v[2])


def translate(offset):
    return lambda p: (p[0] + offset[0], p[1] + offset[1], p[2] + offset[2])


def lathe(mesh, profile, segments, color=WHITE):
    """Revolves a profile about +Y. profile: (radius, y, normal_r, normal_y, v)
    from top to bottom, optionally with a sixth member, the colour. A point of
    radius 0 is a pole: it gets one vertex per segment so that every wedge keeps
    its own uv and normal (and one spare, so each ring has segments + 1)."""
    rings = []
    for point in profile:
        r, y, nr, ny, v = point[:5]
        c = point[5] if len(point) > 5 else color
        ring = []
        for i in range(segments + 1):
            u = (i + 0.5) / segments if r == 0 else i / segments
            a = 2.0 * math.pi * u
            ring.append(mesh.vertex((r * math.cos(a), y, r * math.sin(a)),
                                    (nr * math.cos(a), ny, nr * math.sin(a)), (u, v), c))
        rings.append((r, ring))
    for (r0, top), (r1, bottom) in zip(rings, rings[1:]):
        for i in range(segments):
            if r0 == 0:
                mesh.triangle(top[i], bottom[i + 1], bottom[i])
            elif r1 == 0:
                mesh.triangle(top[i], top[i + 1], bottom[i])
            else:
                mesh.quad(top[i], top[i + 1], bottom[i + 1], bottom[i])


def disc(mesh, radius, y, facing_up, segments, uv_of, color=WHITE):
    """Flat cap; uv_of(cos, sin) maps a point of the unit circle to its uv."""
    normal = (0.0, 1.0 if facing_up else -1.0, 0.0)
    centre = mesh.vertex((0.0, y, 0.0), normal, uv_of(0.0, 0.0), color)
    ring = []
    for i in range(segments + 1):
        a = 2.0 * math.pi * i / segments
        c, s = math.cos(a), math.sin(a)
        ring.append(mesh.vertex((radius * c, y, radius * s), normal, uv_of(c, s), color))
    for i in range(segments):
        mesh.triangle(centre, ring[i], ring[i + 1])


def sphere_profile(radius, rings, centre_y=0.0, color=WHITE):
    points = []
    for k in range(rings + 1):
        polar = math.pi * k / rings
        s, c = math.sin(polar), math.cos(polar)
        points.append((radius * s if 0 < k < rings else 0.0, centre_y + radius * c, s, c,
                       k / rings, color))
    return points


def capsule_profile(radius, bottom, top, cap_rings, colors_by_height):
    """Capsule standing on y = bottom. colors_by_height: [(y_from, colour), ...]
    ascending; the body changes colour at each y_from with a hard edge."""
    def color_at(y):
        chosen = colors_by_height[0][1]
        for y_from, c in colors_by_height:
            if y >= y_from:
                chosen = c
        return chosen

    upper, lower = top - radius, bottom + radius
    length = math.pi * radius + (upper - lower)
    points = []
    for k in range(cap_rings + 1):
        a = math.pi / 2 * (1 - k / cap_rings)
        y = upper + radius * math.sin(a)
        points.append((radius * math.cos(a) if k else 0.0, y, math.cos(a), math.sin(a),
                       (radius * (math.pi / 2 - a)) / length, color_at(y)))
    for y_from, c in reversed(colors_by_height[1:]):
        if lower < y_from < upper:
            v = (radius * math.pi / 2 + upper - y_from) / length
            points.append((radius, y_from, 1.0, 0.0, v, color_at(y_from)))
            points.append((radius, y_from, 1.0, 0.0, v, color_at(y_from - 1e-6)))
    for k in range(cap_rings + 1):
        a = -math.pi / 2 * k / cap_rings
        y = lower + radius * math.sin(a)
        points.append((radius * math.cos(a) if k < cap_rings else 0.0, y, math.cos(a),
                       math.sin(a), 1.0 - radius * (math.pi / 2 + a) / length, color_at(y)))
    return points


def box(mesh, centre, half, color=WHITE):
    """24 vertices, 36 indices: every face has its own normal and full uv square."""
    cx, cy, cz = centre
    hx, hy, hz = half
    for axis in range(3):
        for sign in (1.0, -1.0):
            normal = [0.0, 0.0, 0.0]
            normal[axis] = sign
            u_axis, v_axis = [(1, 2), (2, 0), (0, 1)][axis]
            corners = []
            for du, dv in ((-1, -1), (1, -1), (1, 1), (-1, 1)):
                p = [0.0, 0.0, 0.0]
                p[axis] = sign
                p[u_axis] = du
                p[v_axis] = dv
                corners.append(mesh.vertex((cx + p[0] * hx, cy + p[1] * hy, cz + p[2] * hz),
                                           normal, ((du + 1) / 2, (1 - dv) / 2), color))
            mesh.quad(*corners)


def swept_bar(mesh, path, half_width, half_height, color=WHITE):
    """A square-section bar along a path in the YZ plane at x = path x.
    path: [(x, y, z)], at least two points; ends are capped."""
    tangents = []
    for k in range(len(path)):
        a = path[max(k - 1, 0)]
        b = path[min(k + 1, len(path) - 1)]
        tangents.append(normalize(sub(b, a)))
    # The tangent turned by +90 degrees: the same side of the bar all along a curl.
    ups = [(0.0, t[2], -t[1]) for t in tangents]
    travelled = [0.0]
    for a, b in zip(path, path[1:]):
        travelled.append(travelled[-1] + math.sqrt(dot(sub(b, a), sub(b, a))))
    total = travelled[-1]

    def corner(k, sx, sy):
        p, up = path[k], ups[k]
        return (p[0] + sx * half_width, p[1] + sy * half_height * up[1],
                p[2] + sy * half_height * up[2])

    for sx, sy, side in ((1, None, "x"), (-1, None, "x"), (None, 1, "up"), (None, -1, "up")):
        strip = []
        for k in range(len(path)):
            if side == "x":
                normal = (float(sx), 0.0, 0.0)
                pair = (corner(k, sx, -1), corner(k, sx, 1))
            else:
                normal = (0.0, sy * ups[k][1], sy * ups[k][2])
                pair = (corner(k, -1, sy), corner(k, 1, sy))
            strip.append([mesh.vertex(pair[j], normal, (travelled[k] / total, j), color)
                          for j in range(2)])
        for a, b in zip(strip, strip[1:]):
            mesh.quad(a[0], a[1], b[1], b[0])
    for k, sign in ((0, -1.0), (len(path) - 1, 1.0)):
        normal = tuple(sign * t for t in tangents[k])
        cap = [mesh.vertex(corner(k, sx, sy), normal, ((sx + 1) / 2, (sy + 1) / 2), color)
               for sx, sy in ((-1, -1), (1, -1), (1, 1), (-1, 1))]
        mesh.quad(*cap)


def torus(mesh, major, minor, major_segments, minor_segments, centre_y=0.0, color=WHITE):
    """Ring about +Y."""
    grid = []
    for i in range(major_segments + 1):
        t = 2.0 * math.pi * i / major_segments
        row = []
        for j in range(minor_segments + 1):
            f = 2.0 * math.pi * j / minor_segments
            n = (math.cos(f) * math.cos(t), math.sin(f), math.cos(f) * math.sin(t))
            p = ((major + minor * math.cos(f)) * math.cos(t), centre_y + minor * math.sin(f),
                 (major + minor * math.cos(f)) * math.sin(t))
            row.append(mesh.vertex(p, n, (i / major_segments, j / minor_segments), color))
        grid.append(row)
    for i in range(major_segments):
        for j in range(minor_segments):
            mesh.quad(grid[i][j], grid[i + 1][j], grid[i + 1][j + 1], grid[i][j + 1])


# --- the meshes -------------------------------------------------------------

def snowball():
    """8 segments by 6 rings (63 vertices, 80 triangles), radius 0.15, centred:
    it is small on screen, and the smooth normals do the rest."""
    mesh = Mesh()
    lathe(mesh, sphere_profile(0.15, 6), 8)
    return mesh, False


# The cone's uv layout is shared with the pine-needle textures
# (make_textures.py): side in v from 0 (apex) to 0.875, base disc below.
CONE_SIDE_V = 0.875


def cone():
    """Radius 0.5, height 1, standing on the origin."""
    radius, height = 0.5, 1.0
    mesh = Mesh()
    slope = normalize((height, radius, 0.0))
    lathe(mesh, [(0.0, height, slope[0], slope[1], 0.0),
                 (radius, 0.0, slope[0], slope[1], CONE_SIDE_V)], 32)
    disc(mesh, radius, 0.0, False, 32,
         lambda c, s: (0.5 + 0.5 * c, CONE_SIDE_V + (1 - CONE_SIDE_V) * (0.5 + 0.5 * s)))
    return mesh, False


def blockout_sledge():
    """About 1.3 long, 0.55 wide; front (with the curled runner tips) at +Z,
    runners resting on y = 0."""
    wood = srgb(168, 112, 66)
    runner = srgb(176, 38, 32)
    mesh = Mesh()
    for x in (-0.24, 0.24):
        path = [(x, 0.02, -0.62), (x, 0.02, 0.38)]
        for k in range(1, 13):
            a = -math.pi / 2 + math.pi * k / 12
            path.append((x, 0.22 + 0.2 * math.sin(a), 0.38 + 0.2 * math.cos(a)))
        path.append((x, 0.42, 0.3))
        swept_bar(mesh, path, 0.025, 0.02, runner)
        for z in (-0.5, -0.1, 0.28):
            box(mesh, (x, 0.13, z), (0.02, 0.1, 0.025), runner)
    box(mesh, (0.0, 0.42, 0.36), (0.27, 0.018, 0.018), runner)
    for k in range(4):
        x = -0.2 + k * 0.4 / 3
        box(mesh, (x, 0.245, -0.13), (0.058, 0.015, 0.5), wood)
    for z in (-0.5, 0.28):
        box(mesh, (0.0, 0.225, z), (0.275, 0.008, 0.04), wood)
    return mesh, True


def player():
    """A bundled-up figure 1.85 high standing on the origin, facing +Z; the
    camera sits at 1.6 inside the head, which the local player never sees."""
    trousers = srgb(52, 58, 74)
    jacket = srgb(46, 96, 182)
    skin = srgb(232, 190, 160)
    hat = srgb(200, 40, 44)
    scarf = srgb(240, 170, 40)
    goggles = srgb(24, 26, 32)
    mesh = Mesh()
    lathe(mesh, capsule_profile(0.3, 0.0, 1.45, 6, [(0.0, trousers), (0.72, jacket)]), 24)
    for x in (-0.36, 0.36):
        arm = Mesh()
        lathe(arm, capsule_profile(0.085, 0.72, 1.36, 4, [(0.0, jacket)]), 12)
        mesh.merge(arm, translate((x, 0.0, 0.0)))
    lathe(mesh, sphere_profile(0.2, 10, 1.56, skin), 20)
    cap = [p for p in sphere_profile(0.215, 12, 1.6, hat)[:6]]
    r, y = cap[-1][0], cap[-1][1]
    cap.append((r, y - 0.04, 1.0, 0.0, 0.5, hat))
    lathe(mesh, cap, 20)
    lathe(mesh, sphere_profile(0.055, 6, 1.83, WHITE), 10)
    torus(mesh, 0.2, 0.06, 24, 8, 1.42, scarf)
    box(mesh, (0.0, 1.585, 0.17), (0.14, 0.04, 0.05), goggles)
    return mesh, True


# Editor handles: sizes in units of the gizmo scale, which the editor applies.

def gizmo_cube():
    mesh = Mesh()
    box(mesh, (0.0, 0.0, 0.0), (0.125, 0.125, 0.125))
    return mesh, False


def gizmo_arrow():
    """Shaft and head along +X, tip at 2."""
    shaft_radius, head_radius, head_start, tip = 0.035, 0.13, 1.55, 2.0
    upright = Mesh()
    lathe(upright, [(shaft_radius, head_start, 1.0, 0.0, 0.0),
                    (shaft_radius, 0.0, 1.0, 0.0, 1.0)], 16)
    disc(upright, shaft_radius, 0.0, False, 16, lambda c, s: (0.5 + 0.5 * c, 0.5 + 0.5 * s))
    slope = normalize((tip - head_start, head_radius, 0.0))
    lathe(upright, [(0.0, tip, slope[0], slope[1], 0.0),
                    (head_radius, head_start, slope[0], slope[1], 1.0)], 16)
    disc(upright, head_radius, head_start, False, 16,
         lambda c, s: (0.5 + 0.5 * c, 0.5 + 0.5 * s))
    mesh = Mesh()
    mesh.merge(upright, y_to_x, y_to_x)
    return mesh, False


def gizmo_circle():
    """Thin ring of radius 2 in the YZ plane: it turns about +X."""
    upright = Mesh()
    torus(upright, 2.0, 0.04, 96, 8)
    mesh = Mesh()
    mesh.merge(upright, y_to_x, y_to_x)
    return mesh, False


MESHES = [
    ("meshes/snowball.glb", snowball),
    ("meshes/cone.glb", cone),
    ("meshes/blockout_sledge.glb", blockout_sledge),
    ("meshes/player.glb", player),
    ("editor/gizmo_cube.glb", gizmo_cube),
    ("editor/gizmo_arrow.glb", gizmo_arrow),
    ("editor/gizmo_circle.glb", gizmo_circle),
]


def main():
    resource = sys.argv[1]
    for name, build in MESHES:
        mesh, with_colors = build()
        path = os.path.join(resource, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        write_glb(path, os.path.splitext(os.path.basename(name))[0], mesh.positions,
                  mesh.normals, mesh.uvs, mesh.indices, mesh.colors if with_colors else None)


if __name__ == "__main__":
    main()
