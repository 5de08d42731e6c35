# Warnings and sanitizers for everything built by this project.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(MORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Compiler cache when present: several build directories of one tree share their objects.
find_program(MORVANE_CCACHE ccache)
if(MORVANE_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${MORVANE_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${MORVANE_CCACHE})
endif()
