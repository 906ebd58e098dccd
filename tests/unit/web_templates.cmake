sablenote_test(templates_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/templates_test.cpp
  LIBS sablenote_webcore sablenote_templates
  LABELS unit)

sablenote_test(page_cache_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/page_cache_test.cpp
  LIBS sablenote_webcore sablenote_templates
  LABELS unit)
