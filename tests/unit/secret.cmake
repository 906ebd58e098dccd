sablenote_test(secret_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/hex_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cipher_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/identifier_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/key_file_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/key_set_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tokens_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/passphrase_test.cpp
  LIBS sablenote_secret sablenote_log
  LABELS unit)
