velmora_add_module(tools.local.jobs SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/executor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/workers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bindings.cpp
  LIBS velmora_llm)
