# velmora_add_module(<dotted.module.name> [PACKAGE] [TEST_ONLY] SOURCES ... [LIBS ...])
#
# Builds one extension module and installs it at its place in the package:
#   tools.metadata.srcatlas -> velmora_saas/tools/metadata/srcatlas.<ext>
# With PACKAGE the module becomes the __init__ of a package folder of that
# name, so that a __main__.py beside it gives it a command line
# (python -m velmora_saas.runner.agent).
# With TEST_ONLY the module is built only when VELMORA_TEST_MODULES is on (the
# test command turns it on) and is installed at the top of the install tree,
# outside the package, so that a wheel built without the option never holds
# it.
# Every module is compiled with -Wall -Wextra; the module's own name reaches
# its sources as VELMORA_MODULE_NAME (PYBIND11_MODULE(VELMORA_MODULE_NAME, m)).
# The stub (.pyi) of every installed package module is written at install
# time (see velmora_write_stubs).
option(VELMORA_TEST_MODULES "Build the test-only extension modules" OFF)
set_property(GLOBAL PROPERTY VELMORA_STUB_MODULES "")

function(velmora_add_module dotted)
  cmake_parse_arguments(ARG "PACKAGE;TEST_ONLY" "" "SOURCES;LIBS" ${ARGN})
  if(ARG_TEST_ONLY AND NOT VELMORA_TEST_MODULES)
    return()
  endif()
  string(REPLACE "." "/" relpath "${dotted}")
  get_filename_component(name "${relpath}" NAME)
  get_filename_component(dir "${relpath}" DIRECTORY)
  string(REPLACE "." "_" target "vm_${dotted}")
  pybind11_add_module(${target} MODULE ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE velmora_common ${ARG_LIBS})
  target_compile_definitions(${target} PRIVATE VELMORA_MODULE_NAME=${name})
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(ARG_TEST_ONLY)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME "${name}")
    install(TARGETS ${target} LIBRARY DESTINATION ".")
    return()
  endif()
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
  set_property(GLOBAL APPEND PROPERTY VELMORA_STUB_MODULES "${dotted}")
endfunction()

# velmora_add_library(<target> SOURCES ...)
#
# A static library of code shared by a few modules (link it with LIBS).
function(velmora_add_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_link_libraries(${target} PUBLIC velmora_common)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# velmora_write_stubs()
#
# Called once, after every module: at install time, imports each installed
# module from the install tree and writes its .pyi stub beside it from the
# signatures its functions carry (cmake/write_stubs.py).
function(velmora_write_stubs)
  get_property(modules GLOBAL PROPERTY VELMORA_STUB_MODULES)
  string(REPLACE ";" " " module_words "${modules}")
  install(CODE "
    execute_process(
      COMMAND \"${Python_EXECUTABLE}\" \"${PROJECT_SOURCE_DIR}/cmake/write_stubs.py\"
              \"\${CMAKE_INSTALL_PREFIX}/velmora_saas\" \"${PROJECT_SOURCE_DIR}/src/velmora_saas\" ${module_words}
      RESULT_VARIABLE velmora_stub_rc)
    if(NOT velmora_stub_rc EQUAL 0)
      message(FATAL_ERROR \"writing the module stubs failed\")
    endif()")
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
