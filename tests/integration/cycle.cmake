sablenote_test(cycle_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cycle_test.cpp
  LABELS integration
  TIMEOUT 120
  RUNS_SERVICE)
