velmora_add_module(tools.repofetch SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/gitfetch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bindings.cpp)
