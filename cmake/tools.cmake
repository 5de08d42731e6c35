# Build-time programs (tools/): the resource-pack builder and the mesh importer. They compile only
# the modules they need instead of linking morvane_core, which embeds what they produce.
add_library(morvane_tool_support STATIC
  ${CMAKE_SOURCE_DIR}/source/core/base.cpp
  ${CMAKE_SOURCE_DIR}/source/core/log.cpp
  ${CMAKE_SOURCE_DIR}/source/platform/platform_linux.cpp
  ${CMAKE_SOURCE_DIR}/source/assets/asset_processors.cpp
  ${CMAKE_SOURCE_DIR}/source/assets/build.cpp)
target_include_directories(morvane_tool_support PUBLIC ${CMAKE_SOURCE_DIR}/source)
target_link_libraries(morvane_tool_support PUBLIC PkgConfig::SDL2 Threads::Threads ${CMAKE_DL_LIBS})

add_executable(morvane_pack_builder ${CMAKE_SOURCE_DIR}/tools/pack_builder.cpp)
target_link_libraries(morvane_pack_builder PRIVATE morvane_tool_support)

# tinygltf's parser is compiled into the importer alone (and the tests): the game never parses glTF.
add_executable(morvane_mesh_importer ${CMAKE_SOURCE_DIR}/tools/mesh_importer.cpp)
target_link_libraries(morvane_mesh_importer PRIVATE morvane_tool_support nlohmann_json::nlohmann_json)
