# Browser test of the answers' policies: pages of another origin against the search protocol,
# and the main page under its own policy (headless Chromium, real module, a copy of the
# installation folder).
find_program(DORV_NODE node)
if(DORV_NODE AND TARGET site AND TARGET dorvbook-server AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/node_modules)
  add_test(NAME browser_hostile_origin
           COMMAND ${DORV_NODE} ${CMAKE_CURRENT_LIST_DIR}/hostile-origin.test.js
                   $<TARGET_FILE:dorvbook-server> ${DORV_INSTALL_DIR})
  set_tests_properties(browser_hostile_origin PROPERTIES TIMEOUT 120)
endif()
# The search page in both search modes: links, the search in the address, long lists, wrapping.
if(DORV_NODE AND TARGET site AND TARGET dorvbook-server AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/node_modules)
  add_test(NAME browser_reader_mode
           COMMAND ${DORV_NODE} ${CMAKE_CURRENT_LIST_DIR}/reader-mode.test.js
                   $<TARGET_FILE:dorvbook-server> ${DORV_INSTALL_DIR})
  set_tests_properties(browser_reader_mode PROPERTIES TIMEOUT 180)
endif()
