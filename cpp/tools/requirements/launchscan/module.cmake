velmora_add_module(tools.requirements.launchscan PACKAGE SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/astfacts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/analysis.cpp
  ${CMAKE_CURRENT_LIST_DIR}/report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bindings.cpp)
# Every package module is built as __init__.<ext>: each needs a build folder
# of its own, or two of them would be the same output file.
set_target_properties(vm_tools_requirements_launchscan PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/package_modules/tools/requirements/launchscan")
