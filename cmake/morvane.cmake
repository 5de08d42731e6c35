# The program, one listed source set per layer folder, lowest first. A file that is not listed
# here is not built, so a new module is added to its folder's list (one line).
set(S ${CMAKE_SOURCE_DIR}/source)

# Headless set: no window, no GPU, no sound device. The dedicated server and the tools link only this.
set(MORVANE_BASE_SOURCES     ${S}/base/base.cpp)
set(MORVANE_CORE_SOURCES     ${S}/core/log.cpp ${S}/core/input.cpp ${S}/core/app_state.cpp
                             ${S}/core/notifications.cpp)
set(MORVANE_PLATFORM_SOURCES ${S}/platform/platform_posix.cpp)
set(MORVANE_ASSETS_SOURCES   ${S}/assets/assets.cpp ${S}/assets/resources.cpp ${S}/assets/asset_processors.cpp ${S}/assets/mipmaps.cpp
                             ${S}/assets/build.cpp)
set(MORVANE_WORLD_SOURCES    ${S}/world/entity.cpp ${S}/world/serialization.cpp ${S}/world/level.cpp
                             ${S}/world/brush.cpp ${S}/world/raycast.cpp)
set(MORVANE_GAME_SOURCES     ${S}/game/emitters.cpp ${S}/game/game_types.cpp ${S}/game/player.cpp ${S}/game/snowball.cpp
                             ${S}/game/behaviours.cpp ${S}/game/rewind.cpp)
set(MORVANE_NET_SOURCES      ${S}/net/messages.cpp ${S}/net/transport.cpp ${S}/net/server.cpp ${S}/net/client.cpp
                             ${S}/net/network.cpp ${S}/net/session.cpp ${S}/net/headless.cpp ${S}/net/bot_crowd.cpp
                             ${S}/net/interpolation.cpp ${S}/net/compact_stream.cpp ${S}/net/match.cpp ${S}/net/query.cpp
                             ${S}/net/demo.cpp ${S}/net/demo_record.cpp ${S}/net/demo_verify.cpp)

# Windowed set, on top of the headless one: the SDL window, Vulkan, PortAudio.
set(MORVANE_WINDOW_SOURCES   ${S}/window/window_sdl.cpp)
set(MORVANE_RENDER_SOURCES   ${S}/render/vulkan.cpp ${S}/render/gpu_memory.cpp ${S}/render/pipeline.cpp
                             ${S}/render/picking.cpp ${S}/render/rendering.cpp ${S}/render/game_view.cpp
                             ${S}/render/sprite_batch.cpp ${S}/render/quality.cpp)
set(MORVANE_AUDIO_SOURCES    ${S}/audio/effects.cpp ${S}/audio/mixer.cpp ${S}/audio/opus_clips.cpp)
set(MORVANE_EDITOR_SOURCES   ${S}/editor/editor.cpp ${S}/editor/export_server.cpp ${S}/editor/gizmo.cpp
                             ${S}/editor/overlay.cpp ${S}/editor/undo.cpp ${S}/editor/group_operations.cpp
                             ${S}/editor/selection.cpp ${S}/editor/clipboard.cpp ${S}/editor/editor_frame.cpp)
set(MORVANE_APP_SOURCES      ${S}/app/main.cpp ${S}/app/modes.cpp ${S}/app/hot_reload.cpp ${S}/app/palette.cpp
                             ${S}/app/options.cpp ${S}/app/settings.cpp ${S}/app/hud.cpp ${S}/app/demo_playback.cpp)

add_library(morvane_headless STATIC ${MORVANE_BASE_SOURCES} ${MORVANE_PLATFORM_SOURCES} ${MORVANE_CORE_SOURCES} ${MORVANE_ASSETS_SOURCES}
  ${MORVANE_WORLD_SOURCES} ${MORVANE_GAME_SOURCES} ${MORVANE_NET_SOURCES})
target_include_directories(morvane_headless PUBLIC ${S} ${STB_INCLUDE_DIR})
target_link_libraries(morvane_headless PUBLIC PkgConfig::ENET nlohmann_json::nlohmann_json ZLIB::ZLIB Threads::Threads
  ${CMAKE_DL_LIBS})
target_compile_definitions(morvane_headless PUBLIC MORVANE_ROOT_DIR="${CMAKE_SOURCE_DIR}/root")

add_library(morvane_windowed STATIC ${MORVANE_WINDOW_SOURCES} ${MORVANE_RENDER_SOURCES} ${MORVANE_AUDIO_SOURCES}
  ${MORVANE_EDITOR_SOURCES} ${MORVANE_APP_SOURCES})
target_link_libraries(morvane_windowed PUBLIC morvane_headless PkgConfig::SDL2 PkgConfig::HARFBUZZ
  PkgConfig::PORTAUDIO PkgConfig::OPUSFILE PkgConfig::SAMPLERATE PkgConfig::FFTW3F)
# Vulkan headers only: the loader is opened at run time.
target_include_directories(morvane_windowed PUBLIC ${VULKAN_INCLUDE_DIRS})
target_compile_definitions(morvane_windowed PUBLIC VK_NO_PROTOTYPES)

# The resource pack, for the programs that run (not the tools that build it). An object library,
# so the blob is on the link line whatever the order of the archives.
add_library(morvane_pack OBJECT ${MORVANE_PACK_OBJECT})
add_dependencies(morvane_pack morvane_resources)

# Everything the game executable links: the windowed set and the pack. Tests and benchmarks too.
add_library(morvane_core INTERFACE)
target_link_libraries(morvane_core INTERFACE morvane_windowed $<TARGET_OBJECTS:morvane_pack>)
add_dependencies(morvane_core morvane_pack)

add_executable(morvane ${S}/app/program.cpp)
target_link_libraries(morvane PRIVATE morvane_core)
target_link_options(morvane PRIVATE -rdynamic) # symbol names in crash backtraces
set_target_properties(morvane PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
