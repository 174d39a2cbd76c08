velmora_add_module(tools.metadata.srcatlas SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/bindings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/callfacts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/astwalk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/analysis.cpp
  ${CMAKE_CURRENT_LIST_DIR}/entryview.cpp
  ${CMAKE_CURRENT_LIST_DIR}/extract.cpp
  ${CMAKE_CURRENT_LIST_DIR}/summaries.cpp
  ${CMAKE_CURRENT_LIST_DIR}/importscan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/parseshare.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scriptmap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tree.cpp)
