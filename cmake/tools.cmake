# Build-time programs (tools/): the resource-pack builder and the mesh importer. They link the
# headless set (no window, no GPU) and not the pack, which they produce.
add_executable(morvane_pack_builder ${CMAKE_SOURCE_DIR}/tools/pack_builder.cpp)
target_link_libraries(morvane_pack_builder PRIVATE morvane_headless)

# tinygltf's parser is compiled into the importer alone (and the tests): the game never parses glTF.
add_executable(morvane_mesh_importer ${CMAKE_SOURCE_DIR}/tools/mesh_importer.cpp)
target_link_libraries(morvane_mesh_importer PRIVATE morvane_headless nlohmann_json::nlohmann_json)
