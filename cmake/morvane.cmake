# The program, one listed source set per layer folder (lowest first). A file that is not listed
# here is not built, so a new module is added to its folder's list.
set(S ${CMAKE_SOURCE_DIR}/source)
set(MORVANE_CORE_SOURCES     ${S}/core/base.cpp ${S}/core/log.cpp ${S}/core/input.cpp ${S}/core/app_state.cpp)
set(MORVANE_PLATFORM_SOURCES ${S}/platform/platform_linux.cpp)
set(MORVANE_ASSETS_SOURCES   ${S}/assets/assets.cpp ${S}/assets/resources.cpp ${S}/assets/asset_processors.cpp
                             ${S}/assets/build.cpp)
set(MORVANE_WORLD_SOURCES    ${S}/world/entity.cpp ${S}/world/serialization.cpp ${S}/world/level.cpp)
set(MORVANE_RENDER_SOURCES   ${S}/render/vulkan.cpp ${S}/render/gpu_memory.cpp ${S}/render/pipeline.cpp
                             ${S}/render/rendering.cpp ${S}/render/sprite_batch.cpp)
set(MORVANE_EDITOR_SOURCES   ${S}/editor/editor.cpp)
set(MORVANE_APP_SOURCES      ${S}/app/main.cpp)

add_library(morvane_core STATIC ${MORVANE_CORE_SOURCES} ${MORVANE_PLATFORM_SOURCES} ${MORVANE_ASSETS_SOURCES}
  ${MORVANE_WORLD_SOURCES} ${MORVANE_RENDER_SOURCES} ${MORVANE_EDITOR_SOURCES} ${MORVANE_APP_SOURCES}
  ${MORVANE_PACK_OBJECT})
target_include_directories(morvane_core PUBLIC ${S} ${STB_INCLUDE_DIR})
target_link_libraries(morvane_core PUBLIC PkgConfig::SDL2 PkgConfig::HARFBUZZ PkgConfig::PORTAUDIO
  PkgConfig::OPUSFILE PkgConfig::SAMPLERATE PkgConfig::FFTW3F PkgConfig::ENET nlohmann_json::nlohmann_json
  Threads::Threads ${CMAKE_DL_LIBS})
# Vulkan headers only: the loader is opened at run time.
target_include_directories(morvane_core PUBLIC ${VULKAN_INCLUDE_DIRS})
target_compile_definitions(morvane_core PUBLIC VK_NO_PROTOTYPES MORVANE_ROOT_DIR="${CMAKE_SOURCE_DIR}/root")
if(TARGET morvane_resources)
  add_dependencies(morvane_core morvane_resources)
endif()

add_executable(morvane ${S}/app/program.cpp)
target_link_libraries(morvane PRIVATE morvane_core)
target_link_options(morvane PRIVATE -rdynamic) # symbol names in crash backtraces
set_target_properties(morvane PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
