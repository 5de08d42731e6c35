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
    # No normal map is shipped for this one; it names the file anyway and keeps
    # the strength at 0, so the missing map changes nothing on screen.
    "tree.mat": [
        ("type", "LIT"),
        ("normal_strength", "0"),
        ("texture_base_color", "A(tree_01_base.png)"),
        ("texture_normal", "A(tree_01_normal.png)"),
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
