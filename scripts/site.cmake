# Lays out the installation folder: the module, its template, settings and files/.
file(MAKE_DIRECTORY ${OUT})
if(EXISTS ${SRC}/app/site)
  file(COPY ${SRC}/app/site/ DESTINATION ${OUT})
endif()
file(COPY ${MODULE} DESTINATION ${OUT})
