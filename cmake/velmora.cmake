# velmora_add_module(<dotted.module.name> [PACKAGE] SOURCES ... [LIBS ...] [DATA ...])
#
# Builds one extension module and installs it at its place in the package:
#   tools.metadata.srcatlas -> velmora_saas/tools/metadata/srcatlas.<ext>
# With PACKAGE the module becomes the __init__ of a package folder of that
# name, so that a __main__.py beside it gives it a command line
# (python -m velmora_saas.runner.agent).
function(velmora_add_module dotted)
  cmake_parse_arguments(ARG "PACKAGE" "" "SOURCES;LIBS" ${ARGN})
  string(REPLACE "." "/" relpath "${dotted}")
  get_filename_component(name "${relpath}" NAME)
  get_filename_component(dir "${relpath}" DIRECTORY)
  string(REPLACE "." "_" target "vm_${dotted}")
  pybind11_add_module(${target} MODULE ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE velmora_common ${ARG_LIBS})
  target_compile_definitions(${target} PRIVATE VELMORA_MODULE_NAME=${name})
  if(ARG_PACKAGE)
    # Every package module is an __init__.<ext>: each gets a build folder of
    # its own so that two of them never name the same output file.
    set_target_properties(${target} PROPERTIES OUTPUT_NAME "__init__"
      LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/package_modules/${relpath}")
    set(dest "velmora_saas/${relpath}")
  else()
    set_target_properties(${target} PROPERTIES OUTPUT_NAME "${name}")
    if(dir STREQUAL "")
      set(dest "velmora_saas")
    else()
      set(dest "velmora_saas/${dir}")
    endif()
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION "${dest}")
endfunction()

# velmora_embed_text(<target> <symbol> <asset file>)
#
# Compiles a text asset of the source tree into <target>: the generated
# source defines `std::string_view vm::embedded::<symbol>()` with the file's
# bytes. Editing the asset rebuilds only that source.
function(velmora_embed_text target symbol asset)
  set(out "${CMAKE_BINARY_DIR}/embedded/${target}_${symbol}.cpp")
  add_custom_command(OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DIN=${asset}" "-DOUT=${out}" "-DSYMBOL=${symbol}"
            -P "${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake"
    DEPENDS "${asset}" "${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
