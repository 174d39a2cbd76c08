velmora_add_module(tools.requirements.launchscan PACKAGE SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/astfacts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/analysis.cpp
  ${CMAKE_CURRENT_LIST_DIR}/factstore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bindings.cpp)
