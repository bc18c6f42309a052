# The defaults of FERNCOVE_BUILD_TESTS and FERNCOVE_BUILD_MANUALS. Included
# by another project, this one builds neither. Built alone, it builds each
# when what it needs is found, and says what it left out, so that the
# library's own build needs only libcurl and jansson. Only a part whose
# option is not set yet is looked for: one switched on by name (as the
# presets and scripts/package.sh do) is not, and its own find_package and
# find_program calls stop the configuration when something is missing.
set(FERNCOVE_TESTS_DEFAULT OFF)
set(FERNCOVE_MANUALS_DEFAULT OFF)
if(NOT PROJECT_IS_TOP_LEVEL)
  return()
endif()

# What the tests build on beyond the library's own needs, by Debian package.
if(NOT DEFINED FERNCOVE_BUILD_TESTS)
  set(ferncove_missing "")
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    list(APPEND ferncove_missing libgtest-dev)
  endif()
  find_package(OpenSSL QUIET)
  if(NOT OpenSSL_FOUND)
    list(APPEND ferncove_missing libssl-dev)
  endif()
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(FERNCOVE_PROBED_HTTPLIB QUIET cpp-httplib)
  else()
    list(APPEND ferncove_missing pkg-config)
  endif()
  if(NOT FERNCOVE_PROBED_HTTPLIB_FOUND)
    list(APPEND ferncove_missing libcpp-httplib-dev)
  endif()
  if(ferncove_missing)
    list(JOIN ferncove_missing ", " ferncove_missing)
    message(STATUS "ferncove: the tests are left out (not found: ${ferncove_missing}); "
                   "install those and configure with -DFERNCOVE_BUILD_TESTS=ON")
  else()
    set(FERNCOVE_TESTS_DEFAULT ON)
  endif()
endif()

if(NOT DEFINED FERNCOVE_BUILD_MANUALS)
  set(ferncove_missing "")
  foreach(ferncove_program IN ITEMS scdoc gzip)
    string(TOUPPER ${ferncove_program} ferncove_variable)
    find_program(${ferncove_variable}_EXECUTABLE ${ferncove_program})
    if(NOT ${ferncove_variable}_EXECUTABLE)
      list(APPEND ferncove_missing ${ferncove_program})
    endif()
  endforeach()
  if(ferncove_missing)
    list(JOIN ferncove_missing ", " ferncove_missing)
    message(STATUS "ferncove: the manual pages are left out (not found: ${ferncove_missing}); "
                   "install those and configure with -DFERNCOVE_BUILD_MANUALS=ON")
  else()
    set(FERNCOVE_MANUALS_DEFAULT ON)
  endif()
endif()
