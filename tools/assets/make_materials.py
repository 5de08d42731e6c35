"""Writes the material files under root/resource/materials/: one field per
line, "name = value", textures as A(texture name).

Usage: make_materials.py RESOURCE_DIR
"""

import os
import sys

MATERIALS = {
    # Its maps fit the cone mesh's uv layout (make_textures.py); the normal map
    # is in object space.
    "pine_tree_01.mat": [
        ("type", "LIT"),
        ("normal_strength", "1"),
        ("texture_base_color", "A(tree_pine_1_base.png)"),
        ("texture_normal", "A(tree_pine_1_normal.png)"),
    ],
    # No normal map: the renderer binds its default texture in its place, and
    # the strength of 0 keeps it from changing the shading.
    "tree.mat": [
        ("type", "LIT"),
        ("normal_strength", "0"),
        ("texture_base_color", "A(tree_01_base.png)"),
    ],
}


def main():
    directory = os.path.join(sys.argv[1], "materials")
    os.makedirs(directory, exist_ok=True)
    for name, fields in MATERIALS.items():
        with open(os.path.join(directory, name), "w", newline="\n") as f:
            f.writelines("%s = %s\n" % field for field in fields)


if __name__ == "__main__":
    main()
