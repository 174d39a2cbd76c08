# Code shared by the LLM modules (refactor, jsonrewrite, treerewrite).
velmora_add_library(velmora_llm SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/settings.cpp)
