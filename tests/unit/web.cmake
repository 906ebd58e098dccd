sablenote_test(dispatcher_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispatcher_test.cpp
  LIBS sablenote_web sablenote_store
  LABELS unit tsan)
