# Runs one scenario test (see CMakeLists.txt in this folder).
#   MODE unset: run SCENARIO with --dir WORK (and --texts TEXTS when given); the output,
#               WORK written as DIR, must equal EXPECTED. On a difference the output is
#               left in WORK.actual.
#   MODE bad:   SCENARIO must be refused: exit 2, no output, the message of its first line.
#   MODE call:  ravonel-sim ARGS must be refused: exit 2 and MESSAGE on standard error.
if(MODE STREQUAL "call")
    separate_arguments(args UNIX_COMMAND "${ARGS}")
    execute_process(COMMAND ${SIM} ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                    ERROR_VARIABLE err)
    if(NOT rc EQUAL 2)
        message(FATAL_ERROR "exit status ${rc}, expected 2\n${err}")
    endif()
    string(FIND "${err}" "${MESSAGE}\n" at)
    if(NOT at EQUAL 0)
        message(FATAL_ERROR "standard error:\n${err}\nexpected it to begin with:\n${MESSAGE}")
    endif()
    return()
endif()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

if(MODE STREQUAL "bad")
    file(STRINGS ${SCENARIO} first LIMIT_COUNT 1)
    string(REGEX REPLACE "^# expect: " "" message "${first}")
    execute_process(COMMAND ${SIM} --dir ${WORK} ${SCENARIO} RESULT_VARIABLE rc
                    OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 2)
        message(FATAL_ERROR "exit status ${rc}, expected 2\n${out}${err}")
    endif()
    if(NOT out STREQUAL "")
        message(FATAL_ERROR "a refused scenario printed:\n${out}")
    endif()
    if(NOT err STREQUAL "ravonel-sim: ${message}\n")
        message(FATAL_ERROR "standard error:\n${err}\nexpected:\nravonel-sim: ${message}")
    endif()
    return()
endif()

set(texts_option "")
if(TEXTS)
    set(texts_option --texts ${TEXTS})
endif()
execute_process(COMMAND ${SIM} --dir ${WORK} ${texts_option} ${SCENARIO} RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "exit status ${rc}\n${err}")
endif()
if(NOT err STREQUAL "")
    message(FATAL_ERROR "unexpected messages:\n${err}")
endif()
string(REPLACE "${WORK}" "DIR" out "${out}")
file(READ ${EXPECTED} expected)
if(NOT out STREQUAL expected)
    file(WRITE ${WORK}.actual "${out}")
    message(FATAL_ERROR "output differs from ${EXPECTED}; see: diff -u ${EXPECTED} ${WORK}.actual")
endif()
