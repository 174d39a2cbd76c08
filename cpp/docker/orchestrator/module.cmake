# The step orchestrator: loaded by file path from the package's docker folder
# (never imported as a package member), so its init is multi-phase.
velmora_add_module(docker.orchestrator SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/bindings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/collect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/steps.cpp
  LIBS velmora_llm)
