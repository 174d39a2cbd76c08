# The script-rerun validation joins this module with sources of its own.
velmora_add_module(tools.testing.validate SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/bindings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/literal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/caserun.cpp
  ${CMAKE_CURRENT_LIST_DIR}/candidate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/feedback.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recompile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/retry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording.cpp
  ${CMAKE_CURRENT_LIST_DIR}/raised.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scriptrun.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keptruns.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pytestids.cpp
  ${CMAKE_SOURCE_DIR}/cpp/tools/rebuild/rebuild/layout.cpp
  LIBS velmora_llm)
