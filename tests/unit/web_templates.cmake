sablenote_test(templates_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/templates_test.cpp
  LIBS sablenote_webcore sablenote_templates
  LABELS unit)
