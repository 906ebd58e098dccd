sablenote_test(startup_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp
  LABELS integration
  TIMEOUT 120
  RUNS_SERVICE)
