velmora_add_module(tools.requirements.reqsniff SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/declared.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inferred.cpp
  ${CMAKE_CURRENT_LIST_DIR}/combine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bindings.cpp)
