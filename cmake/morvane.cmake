# The program: every module in one static library; the executable and the tests link it.
file(GLOB MORVANE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/source/*.cpp ${CMAKE_SOURCE_DIR}/source/platform/*.cpp)
list(REMOVE_ITEM MORVANE_SOURCES ${CMAKE_SOURCE_DIR}/source/program.cpp)
add_library(morvane_core STATIC ${MORVANE_SOURCES} ${MORVANE_PACK_OBJECT})
target_include_directories(morvane_core PUBLIC ${CMAKE_SOURCE_DIR}/source ${STB_INCLUDE_DIR})
target_link_libraries(morvane_core PUBLIC PkgConfig::SDL2 PkgConfig::HARFBUZZ PkgConfig::PORTAUDIO
  PkgConfig::OPUSFILE PkgConfig::SAMPLERATE PkgConfig::FFTW3F PkgConfig::ENET nlohmann_json::nlohmann_json
  Threads::Threads ${CMAKE_DL_LIBS})
# Vulkan headers only: the loader is opened at run time.
target_include_directories(morvane_core PUBLIC ${VULKAN_INCLUDE_DIRS})
target_compile_definitions(morvane_core PUBLIC VK_NO_PROTOTYPES MORVANE_ROOT_DIR="${CMAKE_SOURCE_DIR}/root")
if(TARGET morvane_resources)
  add_dependencies(morvane_core morvane_resources)
endif()

add_executable(morvane ${CMAKE_SOURCE_DIR}/source/program.cpp)
target_link_libraries(morvane PRIVATE morvane_core)
target_link_options(morvane PRIVATE -rdynamic) # symbol names in crash backtraces
set_target_properties(morvane PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
