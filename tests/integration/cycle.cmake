if(TARGET sablenote)
  sablenote_test(cycle_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/cycle_test.cpp
    LABELS integration
    TIMEOUT 120)
  target_compile_definitions(cycle_test PRIVATE SABLENOTE_EXE="$<TARGET_FILE:sablenote>")
  add_dependencies(cycle_test sablenote)
endif()
