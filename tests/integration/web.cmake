sablenote_test(dispatcher_store_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispatcher_test.cpp
  LIBS sablenote_web sablenote_store
  LABELS integration tsan
  TIMEOUT 60)
