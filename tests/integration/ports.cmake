sablenote_test(ports_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ports_test.cpp
  LABELS integration
  RUNS_SERVICE)
