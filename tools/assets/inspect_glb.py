"""Reads .glb files back and prints what a mesh importer would see: vertex
and index counts, attributes, bounds. Exits non-zero on a malformed file.

Usage: inspect_glb.py FILE.glb ...
"""

import json
import math
import struct
import sys

SIZES = {5126: ("f", 4), 5123: ("H", 2), 5125: ("I", 4)}
WIDTH = {"SCALAR": 1, "VEC2": 2, "VEC3": 3, "VEC4": 4}


def read_accessor(document, binary, index):
    accessor = document["accessors"][index]
    view = document["bufferViews"][accessor["bufferView"]]
    code, size = SIZES[accessor["componentType"]]
    width = WIDTH[accessor["type"]]
    start = view["byteOffset"] + accessor.get("byteOffset", 0)
    count = accessor["count"] * width
    assert start + count * size <= view["byteOffset"] + view["byteLength"] <= len(binary)
    values = struct.unpack_from("<%d%s" % (count, code), binary, start)
    return [values[i:i + width] for i in range(0, count, width)], accessor


def inspect(path):
    data = open(path, "rb").read()
    magic, version, length = struct.unpack_from("<4sII", data, 0)
    assert magic == b"glTF" and version == 2 and length == len(data), "bad header"
    json_length, json_kind = struct.unpack_from("<I4s", data, 12)
    assert json_kind == b"JSON"
    document = json.loads(data[20:20 + json_length])
    offset = 20 + json_length
    bin_length, bin_kind = struct.unpack_from("<I4s", data, offset)
    assert bin_kind == b"BIN\0"
    binary = data[offset + 8:offset + 8 + bin_length]

    primitive = document["meshes"][0]["primitives"][0]
    attributes = primitive["attributes"]
    positions, position_accessor = read_accessor(document, binary, attributes["POSITION"])
    normals, _ = read_accessor(document, binary, attributes["NORMAL"])
    uvs, _ = read_accessor(document, binary, attributes["TEXCOORD_0"])
    indices, index_accessor = read_accessor(document, binary, primitive["indices"])
    indices = [i[0] for i in indices]
    count = len(positions)
    assert len(normals) == count and len(uvs) == count
    assert len(indices) % 3 == 0 and max(indices) < count
    for n in normals:
        assert abs(math.sqrt(sum(c * c for c in n)) - 1.0) < 1e-4, "normal not unit length"
    lo = [min(p[k] for p in positions) for k in range(3)]
    hi = [max(p[k] for p in positions) for k in range(3)]
    assert lo == position_accessor["min"] and hi == position_accessor["max"], "bounds differ"
    # Every triangle must face the way its vertex normals point (outward, CCW).
    for t in range(0, len(indices), 3):
        a, b, c = (positions[i] for i in indices[t:t + 3])
        e1 = [b[k] - a[k] for k in range(3)]
        e2 = [c[k] - a[k] for k in range(3)]
        face = (e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                e1[0] * e2[1] - e1[1] * e2[0])
        along = [sum(normals[i][k] for i in indices[t:t + 3]) for k in range(3)]
        assert sum(face[k] * along[k] for k in range(3)) > 0, "triangle %d faces inward" % (t // 3)
    kind = {5123: "u16", 5125: "u32"}[index_accessor["componentType"]]
    print("%-40s %5d vertices %6d indices (%s)  %-36s min (%.3f %.3f %.3f) max (%.3f %.3f %.3f)"
          % (path, count, len(indices), kind, ",".join(sorted(attributes)), *lo, *hi))


def main():
    for path in sys.argv[1:]:
        inspect(path)


if __name__ == "__main__":
    main()
