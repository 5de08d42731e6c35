"""Writes one triangle mesh as a glTF 2.0 binary (.glb) with POSITION, NORMAL,
TEXCOORD_0, optional COLOR_0 and u16 or u32 indices. Standard library only."""

import json
import struct

FLOAT = 5126
UNSIGNED_SHORT = 5123
UNSIGNED_INT = 5125
ARRAY_BUFFER = 34962
ELEMENT_ARRAY_BUFFER = 34963


def _pad4(data, fill):
    return data + fill * ((4 - len(data) % 4) % 4)


def write_glb(path, name, positions, normals, uvs, indices, colors=None):
    count = len(positions)
    assert len(normals) == count and len(uvs) == count
    assert colors is None or len(colors) == count
    assert len(indices) % 3 == 0 and all(0 <= i < count for i in indices)

    binary = bytearray()
    views = []
    accessors = []

    def add(data, target, component, kind, element_count, bounds=None):
        offset = len(binary)
        binary.extend(data)
        while len(binary) % 4:
            binary.append(0)
        views.append({"buffer": 0, "byteOffset": offset, "byteLength": len(data), "target": target})
        accessor = {"bufferView": len(views) - 1, "componentType": component,
                    "count": element_count, "type": kind}
        if bounds:
            accessor["min"], accessor["max"] = bounds
        accessors.append(accessor)
        return len(accessors) - 1

    def floats(rows):
        return b"".join(struct.pack("<%df" % len(r), *r) for r in rows)

    # glTF requires exact bounds on POSITION; compute them from the float32 values.
    stored = [struct.unpack("<3f", struct.pack("<3f", *p)) for p in positions]
    lo = [min(p[k] for p in stored) for k in range(3)]
    hi = [max(p[k] for p in stored) for k in range(3)]

    attributes = {
        "POSITION": add(floats(positions), ARRAY_BUFFER, FLOAT, "VEC3", count, (lo, hi)),
        "NORMAL": add(floats(normals), ARRAY_BUFFER, FLOAT, "VEC3", count),
        "TEXCOORD_0": add(floats(uvs), ARRAY_BUFFER, FLOAT, "VEC2", count),
    }
    if colors is not None:
        attributes["COLOR_0"] = add(floats(colors), ARRAY_BUFFER, FLOAT, "VEC4", count)
    if count <= 65536:
        index_data, index_type = struct.pack("<%dH" % len(indices), *indices), UNSIGNED_SHORT
    else:
        index_data, index_type = struct.pack("<%dI" % len(indices), *indices), UNSIGNED_INT
    index_accessor = add(index_data, ELEMENT_ARRAY_BUFFER, index_type, "SCALAR", len(indices))

    document = {
        "asset": {"version": "2.0", "generator": "Morvane tools/assets/make_meshes.py"},
        "scene": 0,
        "scenes": [{"nodes": [0]}],
        "nodes": [{"mesh": 0, "name": name}],
        "meshes": [{"name": name, "primitives": [
            {"attributes": attributes, "indices": index_accessor, "mode": 4}]}],
        "buffers": [{"byteLength": len(binary)}],
        "bufferViews": views,
        "accessors": accessors,
    }
    json_chunk = _pad4(json.dumps(document, separators=(",", ":")).encode("utf-8"), b" ")
    bin_chunk = _pad4(bytes(binary), b"\0")
    total = 12 + 8 + len(json_chunk) + 8 + len(bin_chunk)
    with open(path, "wb") as f:
        f.write(struct.pack("<4sII", b"glTF", 2, total))
        f.write(struct.pack("<I4s", len(json_chunk), b"JSON") + json_chunk)
        f.write(struct.pack("<I4s", len(bin_chunk), b"BIN\0") + bin_chunk)
