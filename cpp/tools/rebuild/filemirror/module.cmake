velmora_add_module(tools.rebuild.filemirror SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/mirror.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bindings.cpp)
