# Warnings and sanitizers for everything built by this project.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(MORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The fuzzers instrument everything they link, and check memory and undefined behaviour too.
if(MORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "MORVANE_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined
                      "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${CMAKE_SOURCE_DIR}/tests/fuzz/source_location_shim.h>")
  add_link_options(-fsanitize=address,undefined)
endif()

# Compiler cache when present: several build directories of one tree share their objects.
find_program(MORVANE_CCACHE ccache)
if(MORVANE_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${MORVANE_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${MORVANE_CCACHE})
endif()
