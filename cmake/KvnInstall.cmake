# Install rules of the project: the three shared libraries, the
# comparison program korvane_profile_compare, the public headers under the
# include paths the code uses, a CMake package with namespaced imported
# targets and a version file, and a pkg-config file.
# Included at the end of the top-level CMakeLists.txt, once the targets
# exist, so that other projects can build against an installed copy.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KVN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/${PROJECT_NAME})
# Headers keep their src/-relative paths below a directory of the project's
# own name, so a consumer adds one include directory and writes the same
# includes as the library ("platform/korvane_util.h").
set(KVN_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/${PROJECT_NAME})

# Same-named targets for a project that adds this tree as a subdirectory,
# so its code does not depend on how it gets the library.
foreach(lib korvane_sys korvane_util korvane_lib_profile)
  add_library(${PROJECT_NAME}::${lib} ALIAS ${lib})
endforeach()

# Installed libraries find each other next to themselves, wherever the
# prefix is moved; the build tree keeps its own paths.
set_target_properties(korvane_sys korvane_util korvane_lib_profile PROPERTIES
  INSTALL_RPATH "$ORIGIN")

install(TARGETS korvane_sys korvane_util korvane_lib_profile
  EXPORT ${PROJECT_NAME}-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${KVN_INSTALL_INCLUDEDIR})

# The comparison of runs, a program for build pipelines; it finds no
# library at run time, since it links none.
if(TARGET korvane_profile_compare)
  install(TARGETS korvane_profile_compare RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# Directory installs are evaluated at install time, so headers that are
# added later are installed without touching this file. Only headers are
# taken: the implementation directories src/platform/sys and
# src/platform/util are not part of the interface.
install(FILES
  ${PROJECT_SOURCE_DIR}/src/platform/korvane_sys.h
  ${PROJECT_SOURCE_DIR}/src/platform/korvane_util.h
  DESTINATION ${KVN_INSTALL_INCLUDEDIR}/platform)
foreach(dir util/base util/mempool lib/profile)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/${dir}/
    DESTINATION ${KVN_INSTALL_INCLUDEDIR}/${dir}
    FILES_MATCHING PATTERN "*.h")
endforeach()

install(EXPORT ${PROJECT_NAME}-targets
  NAMESPACE ${PROJECT_NAME}::
  DESTINATION ${KVN_INSTALL_CMAKEDIR})

configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/${PROJECT_NAME}-config.cmake.in
  ${PROJECT_BINARY_DIR}/${PROJECT_NAME}-config.cmake
  INSTALL_DESTINATION ${KVN_INSTALL_CMAKEDIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/${PROJECT_NAME}-config-version.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/${PROJECT_NAME}-config.cmake
  ${PROJECT_BINARY_DIR}/${PROJECT_NAME}-config-version.cmake
  DESTINATION ${KVN_INSTALL_CMAKEDIR})

# The pkg-config file names absolute paths, so it is written at install
# time from the prefix actually installed to (cmake --install --prefix
# differs from the configured CMAKE_INSTALL_PREFIX); file(INSTALL) then
# honours DESTDIR like every other rule. The first snippet hands the
# configure-time values to the second, which runs unexpanded.
install(CODE "
  set(KVN_PC_TEMPLATE [[${PROJECT_SOURCE_DIR}/cmake/${PROJECT_NAME}.pc.in]])
  set(KVN_PC_OUTPUT [[${PROJECT_BINARY_DIR}/pkgconfig/${PROJECT_NAME}.pc]])
  set(KVN_PC_NAME [[${PROJECT_NAME}]])
  set(KVN_PC_VERSION [[${PROJECT_VERSION}]])
  set(KVN_PC_LIBDIR [[${CMAKE_INSTALL_LIBDIR}]])
  set(KVN_PC_INCLUDEDIR [[${CMAKE_INSTALL_INCLUDEDIR}]])
")
install(CODE [[
  set(KVN_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  if(IS_ABSOLUTE "${KVN_PC_LIBDIR}")
    set(KVN_PC_DEST "${KVN_PC_LIBDIR}/pkgconfig")
  else()
    set(KVN_PC_DEST "${CMAKE_INSTALL_PREFIX}/${KVN_PC_LIBDIR}/pkgconfig")
    set(KVN_PC_LIBDIR "\${prefix}/${KVN_PC_LIBDIR}")
  endif()
  if(NOT IS_ABSOLUTE "${KVN_PC_INCLUDEDIR}")
    set(KVN_PC_INCLUDEDIR "\${prefix}/${KVN_PC_INCLUDEDIR}")
  endif()
  configure_file("${KVN_PC_TEMPLATE}" "${KVN_PC_OUTPUT}" @ONLY)
  file(INSTALL "${KVN_PC_OUTPUT}" DESTINATION "${KVN_PC_DEST}")
]])
