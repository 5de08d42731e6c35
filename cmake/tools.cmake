# Build-time programs (tools/): the resource-pack builder and the mesh importer.
