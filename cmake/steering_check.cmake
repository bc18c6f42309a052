# Every test program that is run must have its transfers steered: a
# program whose transfers were not would send them to the real service.
# Steered means linking the steering (ferncove_steering, or the test
# support over it, or the preload); a program that starts no transfer at
# all says so with the target property FERNCOVE_TRANSFERS set to "none".
# Programs built only on request (the documentation's examples, never run)
# are left out. Test programs are those of every folder named tests, at any
# depth under `directory`.
function(ferncove_check_steering directory)
  set(targets "")
  if(directory MATCHES "/tests(/|$)")
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  endif()
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(on_request ${target} EXCLUDE_FROM_ALL)
    if(NOT type STREQUAL "EXECUTABLE" OR on_request)
      continue()
    endif()
    get_target_property(transfers ${target} FERNCOVE_TRANSFERS)
    get_target_property(links ${target} LINK_LIBRARIES)
    if(transfers STREQUAL "none"
       OR links MATCHES "(^|;)(ferncove_steering|ferncove_test_support|ferncove-steer)(;|$)")
      continue()
    endif()
    message(FATAL_ERROR "the test program ${target} links no steering of its transfers "
                        "(link ferncove_test_support or ferncove_steering, or set its "
                        "FERNCOVE_TRANSFERS property to none)")
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    ferncove_check_steering(${subdirectory})
  endforeach()
endfunction()
