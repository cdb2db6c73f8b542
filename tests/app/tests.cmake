# The module tests load the built DorvBook module.
if(TARGET app_tests AND TARGET DorvBook)
  add_dependencies(app_tests DorvBook)
endif()
