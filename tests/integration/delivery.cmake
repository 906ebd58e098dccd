sablenote_test(delivery_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/delivery_test.cpp
  LIBS sablenote_store sablenote_secret sablenote_log
  LABELS integration
  TIMEOUT 60)
