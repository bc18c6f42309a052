# ferncove_add_test_program(NAME <name> SOURCES <file>... [LIBS <target>...]
#                           TRANSFERS steered|preloaded|none)
#
# Declares a test program and says how its transfers are kept off the real
# service, which every test program must say:
# - steered: it links the in-process steering (ferncove_steering), which
#   routes every transfer to ferncove.net to the tests' local server;
# - preloaded: it links the steering preload (ferncove-steer) ahead of
#   libcurl, so that the preload's curl_easy_perform takes every transfer of
#   the process, the library's included (--no-as-needed keeps it although
#   nothing calls it by name);
# - none: it starts no transfer of its own.
# A program declared without one of these fails the configuration.
function(ferncove_add_test_program)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;TRANSFERS" "SOURCES;LIBS")
  if(NOT arg_NAME OR NOT arg_SOURCES)
    message(FATAL_ERROR "ferncove_add_test_program needs a NAME and SOURCES")
  endif()
  if(NOT arg_TRANSFERS MATCHES "^(steered|preloaded|none)$")
    message(FATAL_ERROR "the test program ${arg_NAME} does not say whether its transfers "
                        "are steered: give it TRANSFERS steered, preloaded or none")
  endif()
  add_executable(${arg_NAME} ${arg_SOURCES})
  if(arg_TRANSFERS STREQUAL "steered")
    target_link_libraries(${arg_NAME} PRIVATE ferncove_steering)
  elseif(arg_TRANSFERS STREQUAL "preloaded")
    target_link_libraries(${arg_NAME} PRIVATE -Wl,--no-as-needed ferncove-steer -Wl,--as-needed)
  endif()
  target_link_libraries(${arg_NAME} PRIVATE ${arg_LIBS})
  set_target_properties(${arg_NAME} PROPERTIES FERNCOVE_TRANSFERS ${arg_TRANSFERS})
  # The programs of GoogleTest cases, whose lists the README check reads.
  if("GTest::gtest_main" IN_LIST arg_LIBS)
    set_property(GLOBAL APPEND PROPERTY FERNCOVE_GTEST_PROGRAMS ${arg_NAME})
  endif()
endfunction()
