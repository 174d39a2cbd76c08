velmora_add_module(tools.testing.namewalk SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/namewalk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bindings.cpp)
