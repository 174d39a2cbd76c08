velmora_add_module(tools.rebuild.rebuild SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/layout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recompile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bindings.cpp)
