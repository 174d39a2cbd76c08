velmora_add_module(tools.testing.sandboxrun SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/sandboxrun.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bindings.cpp)
