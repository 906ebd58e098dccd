sablenote_test(path_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/path_test.cpp
  LIBS sablenote_http
  LABELS unit)
sablenote_test(router_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/router_test.cpp
  LIBS sablenote_http
  LABELS unit)
sablenote_test(static_files_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/static_files_test.cpp
  LIBS sablenote_http
  LABELS unit)
sablenote_test(client_address_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_address_test.cpp
  LIBS sablenote_http
  LABELS unit)
