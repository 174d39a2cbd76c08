velmora_add_module(tools.LLM.providers SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/bindings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/providers.cpp)
