# Debian packages, one per install component:
#   libferncove0        lib       the shared library
#   libferncove-dev     dev       headers, static library, CMake package,
#                                 pkg-config file, section-3 manual
#   ferncove            cli       the command-line tool (it carries the
#                                 library's code, for its internal layer)
#   ferncove-dev-tools  devtools  the local emulator and the transfer preload
# Built with scripts/package.sh (cpack -G DEB).
set(FERNCOVE_PACKAGE_MAINTAINER
    "ferncove maintainers <maintainers@users.noreply.c-seed-8a165f3c.example>"
    CACHE STRING "Maintainer named in the Debian packages")

# The changelog names the release being packaged.
set(ferncove_changelog ${PROJECT_SOURCE_DIR}/cmake/deb/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ferncove_changelog})
file(STRINGS ${ferncove_changelog} ferncove_changelog_head LIMIT_COUNT 1)
if(NOT ferncove_changelog_head MATCHES "^ferncove \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/deb/changelog starts '${ferncove_changelog_head}', "
                      "not an entry for ${PROJECT_VERSION}")
endif()

find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(ferncove_changelog_gz ${PROJECT_BINARY_DIR}/deb/changelog.gz)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/deb)
execute_process(COMMAND ${GZIP_EXECUTABLE} -9nc ${ferncove_changelog}
  OUTPUT_FILE ${ferncove_changelog_gz} COMMAND_ERROR_IS_FATAL ANY)

set(ferncove_components lib dev)
if(FERNCOVE_BUILD_TOOLS)
  list(APPEND ferncove_components cli devtools)
endif()

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libferncove0)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libferncove-dev)
set(CPACK_DEBIAN_CLI_PACKAGE_NAME ferncove)
set(CPACK_DEBIAN_DEVTOOLS_PACKAGE_NAME ferncove-dev-tools)

# Every package carries the copyright file and changelog in its doc folder.
# They are packaging files only, so a plain install leaves them out.
foreach(component IN LISTS ferncove_components)
  string(TOUPPER ${component} upper)
  install(FILES cmake/deb/copyright ${ferncove_changelog_gz}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ferncove)
# Each package's description starts with its own summary line; CPack would
# put one shared summary before them all.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${FERNCOVE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL ${ferncove_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE ferncove)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps has to find libferncove.so.0 for any program that links it;
# the dev package's dependency on libferncove0 comes from its DEPENDS. The
# tool links the library's archive: its package does not need libferncove0.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# The shared library is registered through dpkg's ldconfig trigger.
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/deb/triggers)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libcurl4-openssl-dev, libjansson-dev")
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION web)
set(CPACK_DEBIAN_DEVTOOLS_PACKAGE_SECTION devel)

include(CPack)

cpack_add_component(lib DISPLAY_NAME "ferncove library"
  DESCRIPTION "client library for the Ferncove site hosting service
The ferncove library reads a site's public information, and lists, deletes
and uploads the files of the caller's own site, through the service's HTTPS
API. Each call is one synchronous request with certificate and host name
checks always on. The library keeps no state and is safe to call from many
threads.
.
This package holds the shared library.")
cpack_add_component(dev DISPLAY_NAME "ferncove development files" DEPENDS lib
  DESCRIPTION "client library for the Ferncove site hosting service (development files)
The ferncove library reads a site's public information, and lists, deletes
and uploads the files of the caller's own site, through the service's HTTPS
API, behind a C interface of six functions.
.
This package holds the C header and the header-only C++ wrapper, the static
library, the CMake package, the pkg-config file and the manual pages.")
if(FERNCOVE_BUILD_TOOLS)
  cpack_add_component(cli DISPLAY_NAME "ferncove tool"
    DESCRIPTION "deploy a web site to the Ferncove hosting service
The ferncove tool shows a site's information, and lists, uploads and
deletes the files of your own site. Its push command uploads a whole folder
in bounded batches and can delete what the folder no longer has. The API key
is read from the environment or a key file, never from the command line.")
  cpack_add_component(devtools DISPLAY_NAME "ferncove development tools"
    DESCRIPTION "local emulator of the Ferncove service, for development only
Development tools for programs built on the ferncove library:
.
ferncove-emulator answers the service's API over HTTPS on a loopback address
from sites kept in a local folder, with its own certificate authority.
.
libferncove-steer.so, in the ferncove folder of the library directory, is a
preload that sends a program's transfers for the service to that emulator,
with every certificate check still on. It redirects every such transfer of
the program it is loaded into: never use it outside development and tests.")
endif()
