sablenote_test(webcore_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/html_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/form_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/json_test.cpp
  LIBS sablenote_webcore
  LABELS unit)
