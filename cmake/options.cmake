# Warnings and sanitizers for everything built by this project.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(MORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
