sablenote_test(server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_test.cpp
  LIBS sablenote_http
  LABELS integration tsan
  TIMEOUT 60)
