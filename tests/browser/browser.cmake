# The browser layer: node's test runner drives Debian's Chromium through playwright-core. Node and
# playwright-core come with `scripts/setup --dev`; without them the configure stops here rather
# than leaving the layer out.
find_program(NODE_EXECUTABLE node REQUIRED)
if(NOT EXISTS ${PROJECT_SOURCE_DIR}/node_modules/playwright-core)
  message(FATAL_ERROR "the browser tests need node_modules/playwright-core: run scripts/setup --dev")
endif()
add_test(NAME browser
  COMMAND ${NODE_EXECUTABLE} --test --test-concurrency=1 ${CMAKE_CURRENT_LIST_DIR}/cycle.test.mjs
    ${CMAKE_CURRENT_LIST_DIR}/pages.test.mjs ${CMAKE_CURRENT_LIST_DIR}/reveal.test.mjs
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
set_tests_properties(browser PROPERTIES
  LABELS browser TIMEOUT 300
  ENVIRONMENT "SABLENOTE_EXE=$<TARGET_FILE:sablenote>")
