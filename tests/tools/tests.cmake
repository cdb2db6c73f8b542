if(TARGET tools_tests AND TARGET dorvdb)
  add_dependencies(tools_tests dorvdb)
  # The shell's commands are plain functions: the tests call them directly as well, from the
  # dorvdb_commands library the tests link.
endif()
if(TARGET tools_tests AND TARGET dorvbook-import)
  add_dependencies(tools_tests dorvbook-import)
  # The import works through plain functions that the tests call directly as well.
  set(BOOK_IMPORT_TEST_SOURCES ${BOOK_IMPORT_SOURCES})
  list(FILTER BOOK_IMPORT_TEST_SOURCES EXCLUDE REGEX "/main\\.cpp$")
  target_sources(tools_tests PRIVATE ${BOOK_IMPORT_TEST_SOURCES})
  target_link_libraries(tools_tests PRIVATE PkgConfig::QPDF PkgConfig::POPPLER_CPP)
  target_compile_definitions(tools_tests PRIVATE POINTERHOLDER_TRANSITION=4)
endif()
