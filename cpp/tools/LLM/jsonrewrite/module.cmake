velmora_add_module(tools.LLM.jsonrewrite SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/bindings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/document.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rewrite.cpp
  LIBS velmora_llm)
