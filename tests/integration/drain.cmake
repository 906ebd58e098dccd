sablenote_test(drain_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/drain_test.cpp
  LABELS integration
  TIMEOUT 60
  RUNS_SERVICE)
