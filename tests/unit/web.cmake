sablenote_test(dispatcher_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dispatcher_test.cpp
  LIBS sablenote_web sablenote_store
  LABELS unit tsan)
sablenote_test(routes_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/routes_test.cpp
  LIBS sablenote_web sablenote_metrics
  LABELS unit)
sablenote_test(creators_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/creators_test.cpp
  LIBS sablenote_web sablenote_secret
  LABELS unit)
sablenote_test(derivation_pool_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/derivation_pool_test.cpp
  LIBS sablenote_web sablenote_secret
  LABELS unit tsan)
