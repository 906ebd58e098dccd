sablenote_test(message_pages_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/message_pages_test.cpp
  LABELS integration
  TIMEOUT 120
  RUNS_SERVICE)
