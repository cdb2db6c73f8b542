# Lays out the installation folder: the module, its template, settings and files/. The settings
# file DorvBook.ini is written only where there is none.
# With -DBOOK=DIR the book is DIR's txt/ and pdf/ folders instead of the bundled sample book.
if(BOOK)
  foreach(part txt pdf)
    if(NOT IS_DIRECTORY ${BOOK}/${part})
      message(FATAL_ERROR "The book folder ${BOOK} has no ${part}/ folder")
    endif()
  endforeach()
endif()
file(MAKE_DIRECTORY ${OUT})
# The book is laid out afresh, so pages removed from it do not linger in the installation.
file(REMOVE_RECURSE ${OUT}/files/book)
if(EXISTS ${SRC}/app/site)
  # The settings file is the installation's own once there: an edit to it stays.
  file(COPY ${SRC}/app/site/ DESTINATION ${OUT} PATTERN files/book EXCLUDE PATTERN DorvBook.ini EXCLUDE)
  if(NOT EXISTS ${OUT}/DorvBook.ini AND NOT IS_SYMLINK ${OUT}/DorvBook.ini)
    file(COPY ${SRC}/app/site/DorvBook.ini DESTINATION ${OUT})
  endif()
  if(NOT BOOK)
    file(COPY ${SRC}/app/site/files/book DESTINATION ${OUT}/files)
  endif()
endif()
if(BOOK)
  file(MAKE_DIRECTORY ${OUT}/files/book)
  file(COPY ${BOOK}/txt ${BOOK}/pdf DESTINATION ${OUT}/files/book)
endif()
file(COPY ${MODULE} DESTINATION ${OUT})
