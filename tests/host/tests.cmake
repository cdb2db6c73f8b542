# The host server's tests: an extension module to serve (a .cc file, so that the test glob of
# the top-level CMakeLists leaves it out of host_tests), the HTTP test's dependencies and the
# browser test against the real module.
add_library(dorv_test_extension MODULE ${CMAKE_CURRENT_LIST_DIR}/module/TestExtension.cc)
set_target_properties(dorv_test_extension PROPERTIES PREFIX "" OUTPUT_NAME TestExtension
                      CXX_VISIBILITY_PRESET hidden)
target_link_libraries(dorv_test_extension PRIVATE Threads::Threads)

if(TARGET host_tests)
  # The pure text helpers are tested directly as well as through the server.
  target_sources(host_tests PRIVATE ${PROJECT_SOURCE_DIR}/host/HttpText.cpp
                                    ${PROJECT_SOURCE_DIR}/host/AccessLog.cpp
                                    ${PROJECT_SOURCE_DIR}/host/ForwardedFor.cpp
                                    ${PROJECT_SOURCE_DIR}/host/RequestFraming.cpp
                                    ${PROJECT_SOURCE_DIR}/host/RequestScanner.cpp
                                    ${PROJECT_SOURCE_DIR}/host/ServerMetrics.cpp)
  add_dependencies(host_tests dorvbook-server dorv_test_extension)
  target_compile_definitions(host_tests PRIVATE
    DORV_SERVER_PATH="$<TARGET_FILE:dorvbook-server>"
    DORV_TEST_MODULE_PATH="$<TARGET_FILE:dorv_test_extension>")
endif()

# Browser test: headless Chromium over the installation folder with the real module.
find_program(DORV_NODE node)
if(DORV_NODE AND TARGET site AND EXISTS ${PROJECT_SOURCE_DIR}/tests/browser/node_modules)
  add_test(NAME browser_search_page
           COMMAND ${DORV_NODE} ${PROJECT_SOURCE_DIR}/tests/browser/search-page.test.js
                   $<TARGET_FILE:dorvbook-server> ${DORV_INSTALL_DIR})
  set_tests_properties(browser_search_page PROPERTIES TIMEOUT 120)
  add_test(NAME browser_pdf_names
           COMMAND ${DORV_NODE} ${PROJECT_SOURCE_DIR}/tests/browser/pdf-names.test.js
                   $<TARGET_FILE:dorvbook-server> ${DORV_INSTALL_DIR})
  set_tests_properties(browser_pdf_names PROPERTIES TIMEOUT 120)
  add_test(NAME browser_session_resume
           COMMAND ${DORV_NODE} ${PROJECT_SOURCE_DIR}/tests/browser/session-resume.test.js
                   $<TARGET_FILE:dorvbook-server> ${DORV_INSTALL_DIR})
  set_tests_properties(browser_session_resume PROPERTIES TIMEOUT 120)
endif()

# The installation folder keeps an edited DorvBook.ini across builds.
if(TARGET DorvBook)
  add_test(NAME site_layout_keeps_settings
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/site-layout.sh ${PROJECT_SOURCE_DIR} $<TARGET_FILE:DorvBook>)
endif()
