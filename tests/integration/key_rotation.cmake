sablenote_test(key_rotation_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/key_rotation_test.cpp
  LIBS sablenote_secret sablenote_log
  LABELS integration
  TIMEOUT 120
  RUNS_SERVICE)
