# GLSL in shaders/ compiles to root/resource/shaders/<name>.vertex and .fragment, which are
# then packed like every other resource file.
file(GLOB MORVANE_SHADER_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/shaders/*.vert ${CMAKE_SOURCE_DIR}/shaders/*.frag)
set(MORVANE_SHADER_OUTPUTS)
foreach(source ${MORVANE_SHADER_SOURCES})
  get_filename_component(name ${source} NAME_WE)
  get_filename_component(ext ${source} EXT)
  if(ext STREQUAL ".vert")
    set(output ${CMAKE_SOURCE_DIR}/root/resource/shaders/${name}.vertex)
  else()
    set(output ${CMAKE_SOURCE_DIR}/root/resource/shaders/${name}.fragment)
  endif()
  # The depfile names the included files, so a change to common.glsl or lighting.glsl rebuilds.
  set(depfile ${CMAKE_BINARY_DIR}/shaders/${name}${ext}.d)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_SOURCE_DIR}/root/resource/shaders ${CMAKE_BINARY_DIR}/shaders
    COMMAND ${GLSLC} --target-env=vulkan1.2 -O -I ${CMAKE_SOURCE_DIR}/shaders -MD -MF ${depfile} -o ${output} ${source}
    DEPENDS ${source}
    DEPFILE ${depfile}
    COMMENT "glslc ${name}${ext}")
  list(APPEND MORVANE_SHADER_OUTPUTS ${output})
endforeach()
add_custom_target(morvane_shaders DEPENDS ${MORVANE_SHADER_OUTPUTS})
