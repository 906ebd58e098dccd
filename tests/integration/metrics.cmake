sablenote_test(metrics_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_test.cpp
  LABELS integration
  TIMEOUT 60
  RUNS_SERVICE)
