sablenote_test(reveal_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reveal_test.cpp
  LIBS sablenote_secret
  LABELS integration
  TIMEOUT 180
  RUNS_SERVICE)
