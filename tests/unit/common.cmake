sablenote_test(common_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/duration_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/escape_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/file_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ip_address_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/port_test.cpp
  LIBS sablenote_common
  LABELS unit)
