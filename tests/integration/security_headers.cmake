sablenote_test(security_headers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/security_headers_test.cpp
  LABELS integration
  TIMEOUT 60
  RUNS_SERVICE)
