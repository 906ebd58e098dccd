sablenote_test(dotenv_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dotenv_test.cpp
  LIBS sablenote_dotenv
  LABELS unit)
