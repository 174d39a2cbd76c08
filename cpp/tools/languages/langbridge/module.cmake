velmora_add_module(tools.languages.langbridge SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/forward.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bindings.cpp)
