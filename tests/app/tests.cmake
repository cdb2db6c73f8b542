# The module tests load the built DorvBook module; the HTTP tests run it in dorvbook-server with
# the host tests' harness (the module is copied under the harness's module name).
if(TARGET app_tests AND TARGET DorvBook)
  add_dependencies(app_tests DorvBook dorvbook-server)
  target_sources(app_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/host/ServerHarness.cpp)
  target_compile_definitions(app_tests PRIVATE
    DORV_SERVER_PATH="$<TARGET_FILE:dorvbook-server>"
    DORV_TEST_MODULE_PATH="$<TARGET_FILE:DorvBook>")
endif()
