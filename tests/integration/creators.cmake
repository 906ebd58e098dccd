sablenote_test(creators_integration_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/creators_test.cpp
  LABELS integration
  TIMEOUT 120
  RUNS_SERVICE)
