sablenote_test(cluster_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cluster_test.cpp
  LIBS sablenote_store sablenote_secret sablenote_log
  LABELS integration
  TIMEOUT 120)
