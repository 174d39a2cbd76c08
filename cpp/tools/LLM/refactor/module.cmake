velmora_add_module(tools.LLM.refactor PACKAGE SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/bindings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lookup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/simplify.cpp
  LIBS velmora_llm)
