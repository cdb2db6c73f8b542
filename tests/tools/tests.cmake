if(TARGET tools_tests AND TARGET dorvdb)
  add_dependencies(tools_tests dorvdb)
endif()
