if(TARGET sablenote)
  sablenote_test(startup_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp
    LABELS integration
    TIMEOUT 120)
  target_compile_definitions(startup_test PRIVATE SABLENOTE_EXE="$<TARGET_FILE:sablenote>")
  add_dependencies(startup_test sablenote)
endif()
