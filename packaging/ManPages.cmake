# The man pages, written in scdoc (docs/man/NAME.SECTION.scd), made into roff at build time
# and installed into share/man/manSECTION.
find_program(RAVONEL_SCDOC scdoc)
file(GLOB RAVONEL_MAN_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.scd)
if(NOT RAVONEL_SCDOC)
    message(WARNING "scdoc not found: the man pages are not built; run scripts/setup.sh")
    return()
endif()
set(RAVONEL_MAN_PAGES)
foreach(source IN LISTS RAVONEL_MAN_SOURCES)
    get_filename_component(page ${source} NAME_WLE)  # ravonel-sim.1
    string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
    set(output ${CMAKE_BINARY_DIR}/man/${page})
    add_custom_command(OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
        COMMAND sh -c "\"$0\" <\"$1\" >\"$2\"" ${RAVONEL_SCDOC} ${source} ${output}
        DEPENDS ${source} VERBATIM)
    list(APPEND RAVONEL_MAN_PAGES ${output})
    install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT runtime)
endforeach()
add_custom_target(ravonel_man ALL DEPENDS ${RAVONEL_MAN_PAGES})
