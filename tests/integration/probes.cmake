sablenote_test(probes_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/probes_test.cpp
  LABELS integration
  TIMEOUT 60
  RUNS_SERVICE)
