velmora_add_module(tools.report.summarypage SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/bindings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loaders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/page.cpp)
velmora_embed_text(vm_tools_report_summarypage report_css ${CMAKE_CURRENT_LIST_DIR}/assets/report.css)
velmora_embed_text(vm_tools_report_summarypage report_js ${CMAKE_CURRENT_LIST_DIR}/assets/report.js)
