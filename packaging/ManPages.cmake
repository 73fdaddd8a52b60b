# The man pages, written in scdoc (docs/man/NAME.SECTION.scd), made into roff at build time
# and installed into share/man/manSECTION. ravonel-bridge.conf(5) is made from its template
# with the settings reference docs/settings.md in its middle (md2scd.awk). The build's pages
# form a man tree in build/man/ (MANPATH), so that the unit's Documentation= can be checked.
find_program(RAVONEL_SCDOC scdoc)
file(GLOB RAVONEL_MAN_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.scd)
if(NOT RAVONEL_SCDOC)
    message(WARNING "scdoc not found: the man pages are not built; run scripts/setup.sh")
    return()
endif()
find_program(RAVONEL_AWK NAMES awk mawk gawk)
set(conf_in ${PROJECT_SOURCE_DIR}/docs/man/ravonel-bridge.conf.5.scd.in)
set(conf_scd ${CMAKE_BINARY_DIR}/man/ravonel-bridge.conf.5.scd)
add_custom_command(OUTPUT ${conf_scd}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh -c "{ sed '/^@SETTINGS@$/,$d' \"$1\" && \"$0\" -f \"$2\" \"$3\" && sed '1,/^@SETTINGS@$/d' \"$1\"; } >\"$4\""
            ${RAVONEL_AWK} ${conf_in} ${CMAKE_CURRENT_SOURCE_DIR}/md2scd.awk
            ${PROJECT_SOURCE_DIR}/docs/settings.md ${conf_scd}
    DEPENDS ${conf_in} ${CMAKE_CURRENT_SOURCE_DIR}/md2scd.awk ${PROJECT_SOURCE_DIR}/docs/settings.md
    VERBATIM)
list(APPEND RAVONEL_MAN_SOURCES ${conf_scd})
set(RAVONEL_MAN_PAGES)
foreach(source IN LISTS RAVONEL_MAN_SOURCES)
    get_filename_component(page ${source} NAME_WLE)  # ravonel-sim.1
    string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
    set(output ${CMAKE_BINARY_DIR}/man/man${section}/${page})
    add_custom_command(OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man/man${section}
        COMMAND sh -c "\"$0\" <\"$1\" >\"$2\"" ${RAVONEL_SCDOC} ${source} ${output}
        DEPENDS ${source} VERBATIM)
    list(APPEND RAVONEL_MAN_PAGES ${output})
    install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT runtime)
endforeach()
add_custom_target(ravonel_man ALL DEPENDS ${RAVONEL_MAN_PAGES})
