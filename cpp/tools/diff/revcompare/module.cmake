velmora_add_module(tools.diff.revcompare SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/compare.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gitdiff.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bindings.cpp)
