if(TARGET tools_tests AND TARGET dorvdb)
  add_dependencies(tools_tests dorvdb)
  # The shell's commands are plain functions: the tests call them directly as well.
  file(GLOB DORVDB_COMMAND_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/dorvdb/*.cpp)
  list(FILTER DORVDB_COMMAND_SOURCES EXCLUDE REGEX "/main\\.cpp$")
  target_sources(tools_tests PRIVATE ${DORVDB_COMMAND_SOURCES})
endif()
