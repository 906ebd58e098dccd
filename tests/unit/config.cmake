sablenote_test(settings_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp
  LIBS sablenote_config sablenote_log
  LABELS unit)

sablenote_test(log_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp
  LIBS sablenote_log
  LABELS unit tsan)
