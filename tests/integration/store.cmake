sablenote_test(store_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_test.cpp
  LIBS sablenote_store sablenote_secret sablenote_log
  LABELS integration tsan
  TIMEOUT 60)
