# The engine as one library for applications: libdorv.so.MAJOR and libdorv.a, made from the
# objects of the engine and component layers (the per-layer libraries stay for the layer checks
# and the tests), the public header set, and the install rules with the pkg-config and CMake
# package files.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(DORV_LIBRARY_LAYERS dorv_platform dorv_base dorv_storage dorv_expr dorv_cursor dorv_engine dorv_components)
set(DORV_LIBRARY_OBJECTS)
foreach(layer IN LISTS DORV_LIBRARY_LAYERS)
  list(APPEND DORV_LIBRARY_OBJECTS $<TARGET_OBJECTS:${layer}>)
endforeach()
# What the layers link to beyond each other; the shared library carries them as its own
# dependencies, the static one names them to whoever links it.
set(DORV_LIBRARY_DEPENDENCIES ICU::uc ICU::i18n Threads::Threads ${CMAKE_DL_LIBS} ZLIB::ZLIB OpenSSL::Crypto
    PkgConfig::INIH)

add_library(dorv_static STATIC ${DORV_LIBRARY_OBJECTS})
set_target_properties(dorv_static PROPERTIES OUTPUT_NAME dorv EXPORT_NAME dorv_static)
target_link_libraries(dorv_static PUBLIC ${DORV_LIBRARY_DEPENDENCIES})
target_include_directories(dorv_static INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(dorv_static INTERFACE cxx_std_20)

# Built where the toolchain can make a closed shared object (not in the libFuzzer build).
set(DORV_SHARED_LIBRARY ${DORV_LAYER_CHECKS})
if(DORV_SHARED_LIBRARY)
  add_library(dorv SHARED ${DORV_LIBRARY_OBJECTS})
  # Version 1 exports every symbol of the layers; docs/api.md says which ones are the API.
  set_target_properties(dorv PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
                        EXPORT_NAME dorv)
  target_link_libraries(dorv PRIVATE ${DORV_LIBRARY_DEPENDENCIES})
  target_link_options(dorv PRIVATE -Wl,--no-undefined)
  target_include_directories(dorv INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(dorv INTERFACE cxx_std_20)
endif()

# The public header set under include/dorv/ of the build folder, as it is installed.
file(GLOB_RECURSE DORV_HEADER_SOURCES CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/include/dorv/*.h ${PROJECT_SOURCE_DIR}/components/*.h
     ${PROJECT_SOURCE_DIR}/engine/*.h ${PROJECT_SOURCE_DIR}/platform/*.h)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/include/public-headers.txt
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/stage-headers.py ${PROJECT_SOURCE_DIR}
          ${PROJECT_BINARY_DIR}/generated ${PROJECT_BINARY_DIR}/include
          ${PROJECT_BINARY_DIR}/include/public-headers.txt
  DEPENDS ${DORV_HEADER_SOURCES} ${PROJECT_BINARY_DIR}/generated/dorv/version.h
          ${PROJECT_SOURCE_DIR}/cmake/stage-headers.py
  COMMENT "Laying out the public headers")
add_custom_target(dorv_headers ALL DEPENDS ${PROJECT_BINARY_DIR}/include/public-headers.txt)

# ---- Installation ------------------------------------------------------------------------------
install(DIRECTORY ${PROJECT_BINARY_DIR}/include/dorv DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS dorv_static EXPORT DorvStaticTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT DorvStaticTargets NAMESPACE Dorv:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Dorv)
if(DORV_SHARED_LIBRARY)
  install(TARGETS dorv EXPORT DorvTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(EXPORT DorvTargets NAMESPACE Dorv:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Dorv)
endif()

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/DorvConfig.cmake.in
  ${PROJECT_BINARY_DIR}/DorvConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Dorv)
# A minor version adds and keeps; a major version may break: the same major version is compatible.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/DorvConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/DorvConfig.cmake ${PROJECT_BINARY_DIR}/DorvConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Dorv)

# The prefix as seen from the pkg-config folder, however deep the library folder is (Debian's
# lib/<multiarch> is two levels).
file(RELATIVE_PATH DORV_PKGCONFIG_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" DORV_PKGCONFIG_TO_PREFIX "${DORV_PKGCONFIG_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/dorv.pc.in ${PROJECT_BINARY_DIR}/dorv.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/dorv.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${PROJECT_SOURCE_DIR}/docs/api.md ${PROJECT_SOURCE_DIR}/docs/filter-language.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
