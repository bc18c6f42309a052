include(CMakePackageConfigHelpers)

# Install components, one per Debian package: lib (the shared library), dev
# (everything to build against it), cli (the tool) and devtools (the
# emulator and the preload, installed only on request).

set(FERNCOVE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ferncove)

install(TARGETS ferncove ferncove_static EXPORT ferncove-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib)
install(FILES include/ferncove.h include/ferncove.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT dev)
install(EXPORT ferncove-targets NAMESPACE ferncove:: DESTINATION ${FERNCOVE_CMAKE_DIR}
        COMPONENT dev)

configure_package_config_file(cmake/ferncove-config.cmake.in
  ${PROJECT_BINARY_DIR}/ferncove-config.cmake
  INSTALL_DESTINATION ${FERNCOVE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ferncove-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/ferncove-config.cmake
  ${PROJECT_BINARY_DIR}/ferncove-config-version.cmake
  cmake/Findjansson.cmake
  DESTINATION ${FERNCOVE_CMAKE_DIR} COMPONENT dev)

# The .pc file locates the prefix from its own place, so an installed tree
# can be moved (or installed with --prefix) and still be found.
file(RELATIVE_PATH FERNCOVE_PC_TO_PREFIX
  ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" FERNCOVE_PC_TO_PREFIX "${FERNCOVE_PC_TO_PREFIX}")
configure_file(cmake/ferncove.pc.in ${PROJECT_BINARY_DIR}/ferncove.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ferncove.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT dev)
