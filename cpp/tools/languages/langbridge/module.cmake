velmora_add_module(tools.languages.langbridge SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/forward.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bindings.cpp)
target_compile_options(vm_tools_languages_langbridge PRIVATE -Wall -Wextra)
