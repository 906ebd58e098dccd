sablenote_test(key_slot_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/key_slot_test.cpp
  LIBS sablenote_store
  LABELS unit)
