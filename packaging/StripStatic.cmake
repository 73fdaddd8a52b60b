# Run by CPack on the staged files before it makes the packages: the static libraries of the
# development package lose their debugging information, as the programs and the core do.
find_program(RAVONEL_STRIP NAMES strip)
if(NOT RAVONEL_STRIP)
    return()
endif()
file(GLOB_RECURSE archives "${CPACK_TEMPORARY_DIRECTORY}/*.a")
foreach(archive IN LISTS archives)
    execute_process(COMMAND ${RAVONEL_STRIP} --strip-debug "${archive}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "cannot strip ${archive}")
    endif()
endforeach()
