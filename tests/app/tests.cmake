# The module tests load the built DorvBook module; the HTTP tests run it in dorvbook-server with
# the host tests' harness (the module is copied under the harness's module name).
if(TARGET app_tests AND TARGET DorvBook)
  add_dependencies(app_tests DorvBook dorvbook-server)
  target_sources(app_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/host/ServerHarness.cpp)
  target_compile_definitions(app_tests PRIVATE
    DORV_SERVER_PATH="$<TARGET_FILE:dorvbook-server>"
    DORV_TEST_MODULE_PATH="$<TARGET_FILE:DorvBook>")
endif()

# Browser test of the pages a reader gets when no session is admitted (429 and 503).
find_program(DORV_NODE node)
if(DORV_NODE AND TARGET site AND EXISTS ${PROJECT_SOURCE_DIR}/tests/browser/node_modules)
  add_test(NAME browser_admission_pages
           COMMAND ${DORV_NODE} ${PROJECT_SOURCE_DIR}/tests/browser/admission-pages.test.js
                   $<TARGET_FILE:dorvbook-server> ${DORV_INSTALL_DIR})
  set_tests_properties(browser_admission_pages PROPERTIES TIMEOUT 120)
endif()
