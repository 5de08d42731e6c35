# Unit tests (GoogleTest under CTest), end-to-end tests and benchmarks.
find_package(GTest REQUIRED)
file(GLOB MORVANE_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*.cpp)
add_executable(morvane_tests ${MORVANE_TEST_SOURCES})
target_link_libraries(morvane_tests PRIVATE morvane_core GTest::gtest GTest::gtest_main)
target_compile_definitions(morvane_tests PRIVATE MORVANE_TEST_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures")
include(GoogleTest)
gtest_discover_tests(morvane_tests WORKING_DIRECTORY ${CMAKE_BINARY_DIR} DISCOVERY_TIMEOUT 60)

file(GLOB MORVANE_E2E_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/*.sh)
list(FILTER MORVANE_E2E_TESTS EXCLUDE REGEX "/lib\\.sh$")
foreach(script ${MORVANE_E2E_TESTS})
  get_filename_component(name ${script} NAME_WE)
  add_test(NAME e2e_${name} COMMAND ${script} $<TARGET_FILE:morvane>)
  set_tests_properties(e2e_${name} PROPERTIES TIMEOUT 300 RUN_SERIAL ON)
endforeach()
# The editor's whole flow runs two sessions at a software renderer's frame rate.
set_tests_properties(e2e_editor_basics PROPERTIES TIMEOUT 900)
# Four players, two of them windows, play until a knock-out happens.
set_tests_properties(e2e_match_play PROPERTIES TIMEOUT 600)

find_package(benchmark QUIET)
file(GLOB MORVANE_BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
list(FILTER MORVANE_BENCH_SOURCES EXCLUDE REGEX "/net_feel[^/]*\\.cpp$")
if(benchmark_FOUND AND MORVANE_BENCH_SOURCES)
  add_executable(morvane_bench ${MORVANE_BENCH_SOURCES})
  target_link_libraries(morvane_bench PRIVATE morvane_core benchmark::benchmark benchmark::benchmark_main)
endif()

# How a match feels over the internet: a program of its own that starts this build's dedicated
# server and prints one table (bench/net_feel.cpp).
add_executable(net_feel ${CMAKE_SOURCE_DIR}/bench/net_feel.cpp)
target_link_libraries(net_feel PRIVATE morvane_core)
add_dependencies(net_feel morvane)

# Small X11 helper the end-to-end scripts use to close the window like a window manager would.
find_package(X11 QUIET)
if(X11_FOUND)
  add_executable(x11_close ${CMAKE_SOURCE_DIR}/tests/tools/x11_close.c)
  target_link_libraries(x11_close PRIVATE ${X11_LIBRARIES})
  target_include_directories(x11_close PRIVATE ${X11_INCLUDE_DIR})
endif()

# The headless set links and runs without SDL, Vulkan or PortAudio.
add_executable(morvane_headless_link ${CMAKE_SOURCE_DIR}/tests/headless/headless_link.cpp)
target_link_libraries(morvane_headless_link PRIVATE morvane_headless morvane_pack)
add_test(NAME headless_link COMMAND ${CMAKE_SOURCE_DIR}/tests/headless/check_headless_link.sh
  $<TARGET_FILE:morvane_headless_link>)

# The include rule between layer folders and the map (tools/check_layers), and proof that it
# refuses a bad tree: the real tree with one fixture file laid over it.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
add_test(NAME check_layers COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/check_layers ${CMAKE_SOURCE_DIR}/source)
set_tests_properties(check_layers PROPERTIES PASS_REGULAR_EXPRESSION "^layers ok")
add_test(NAME check_layers_refuses_upward_include COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/check_layers
  ${CMAKE_SOURCE_DIR}/source ${CMAKE_SOURCE_DIR}/tests/fixtures/layers/reaches_up)
set_tests_properties(check_layers_refuses_upward_include PROPERTIES
  PASS_REGULAR_EXPRESSION "world/reaches_up.cpp includes render/vulkan.h: a higher layer")
add_test(NAME check_layers_refuses_cycle_in_folder COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/check_layers
  ${CMAKE_SOURCE_DIR}/source ${CMAKE_SOURCE_DIR}/tests/fixtures/layers/folder_cycle)
set_tests_properties(check_layers_refuses_cycle_in_folder PROPERTIES
  PASS_REGULAR_EXPRESSION "include cycle inside a folder: world/one <-> world/two")
add_test(NAME check_layers_refuses_module_missing_from_map COMMAND Python3::Interpreter
  ${CMAKE_SOURCE_DIR}/tools/check_layers --map ${CMAKE_SOURCE_DIR}/ARCHITECTURE.md ${CMAKE_SOURCE_DIR}/source
  ${CMAKE_SOURCE_DIR}/tests/fixtures/layers/unmapped)
set_tests_properties(check_layers_refuses_module_missing_from_map PROPERTIES
  PASS_REGULAR_EXPRESSION "world/unmapped: a module missing from the module table of ARCHITECTURE.md")
add_test(NAME check_layers_refuses_hook_record_missing_from_map COMMAND Python3::Interpreter
  ${CMAKE_SOURCE_DIR}/tools/check_layers --map ${CMAKE_SOURCE_DIR}/ARCHITECTURE.md ${CMAKE_SOURCE_DIR}/source
  ${CMAKE_SOURCE_DIR}/tests/fixtures/layers/unmapped)
set_tests_properties(check_layers_refuses_hook_record_missing_from_map PROPERTIES
  PASS_REGULAR_EXPRESSION "world/unmapped.h: hook record Unmapped_Hooks missing from the hook table")
