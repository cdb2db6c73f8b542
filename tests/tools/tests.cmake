if(TARGET tools_tests AND TARGET dorvdb)
  add_dependencies(tools_tests dorvdb)
  # The shell's commands are plain functions: the tests call them directly as well, from the
  # dorvdb_commands library the tests link.
endif()
