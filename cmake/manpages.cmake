# Manual pages: each is written in scdoc and turned into roff at build time.
# The roff pages land in ${PROJECT_BINARY_DIR}/man/manN/, where the tests
# render them, and are installed gzipped under share/man/manN/.
find_program(SCDOC_EXECUTABLE scdoc)
find_program(GZIP_EXECUTABLE gzip)
if(NOT SCDOC_EXECUTABLE OR NOT GZIP_EXECUTABLE)
  message(FATAL_ERROR "The manual pages need scdoc and gzip (Debian packages scdoc and "
                      "gzip); configure with -DFERNCOVE_BUILD_MANUALS=OFF to build without them")
endif()
add_custom_target(ferncove_man_pages ALL)

# ferncove_man_page(SOURCE COMPONENT [EXCLUDE_FROM_ALL]): SOURCE is
# NAME.SECTION.scd; the page is installed as part of COMPONENT, and with
# EXCLUDE_FROM_ALL only when that component is installed by name (as the
# development tools are). scdoc dates the page from
# SOURCE_DATE_EPOCH when it is set, so packages can be built reproducibly.
function(ferncove_man_page source component)
  get_filename_component(source ${source} ABSOLUTE)
  get_filename_component(page ${source} NAME_WLE)
  string(REGEX MATCH "[^.]+$" section ${page})
  set(dir ${PROJECT_BINARY_DIR}/man/man${section})
  add_custom_command(OUTPUT ${dir}/${page} ${dir}/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${SCDOC_EXECUTABLE} < ${source} > ${dir}/${page}
    COMMAND ${GZIP_EXECUTABLE} -9nc ${dir}/${page} > ${dir}/${page}.gz
    DEPENDS ${source}
    VERBATIM)
  string(MAKE_C_IDENTIFIER "ferncove_man_${page}" target)
  add_custom_target(${target} DEPENDS ${dir}/${page} ${dir}/${page}.gz)
  add_dependencies(ferncove_man_pages ${target})
  install(FILES ${dir}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
          COMPONENT ${component} ${ARGN})
endfunction()
