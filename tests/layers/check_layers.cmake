# The layer rules of the tree: each folder of the core may include only the folders below
# it, the core includes nothing outside the C++ standard library and POSIX, and the hosts
# take the language texts from lang/, never from the simulator.
#
#   cmake -DROOT=<project folder> -P check_layers.cmake
#
# Ends with an error listing every include that breaks a rule.

cmake_minimum_required(VERSION 3.20)

if(NOT ROOT)
    message(FATAL_ERROR "usage: cmake -DROOT=<project folder> -P check_layers.cmake")
endif()

# What each folder of src/ may include besides itself.
set(allowed_control cycle transfer diagnostics config records outside)
set(allowed_cycle diagnostics config records outside)
set(allowed_transfer diagnostics config records outside)
set(allowed_diagnostics config records outside)
set(allowed_config diagnostics records outside)
set(allowed_records outside)
set(allowed_outside)
set(core_folders control cycle transfer diagnostics config records outside)

# Headers of libraries that only the replaceable layers above the core may use.
set(foreign_headers "^<(Q[A-Za-z]*|qt[a-z]*/.*|mosquitto.*|modbus.*|nlohmann/.*|microhttpd.h|gnutls/.*|crypt.h|systemd/.*)>$")

set(violations "")

function(includes_of file out)
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    set(names "")
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*([\"<][^\">]*[\">]).*$" "\\1" name "${line}")
        list(APPEND names "${name}")
    endforeach()
    set(${out} "${names}" PARENT_SCOPE)
endfunction()

foreach(folder IN LISTS core_folders)
    file(GLOB_RECURSE files "${ROOT}/src/${folder}/*.h" "${ROOT}/src/${folder}/*.cpp")
    foreach(file IN LISTS files)
        file(RELATIVE_PATH shown "${ROOT}" "${file}")
        includes_of("${file}" names)
        foreach(name IN LISTS names)
            if(name MATCHES "${foreign_headers}")
                list(APPEND violations "${shown}: ${name}: the core uses no outside library")
            elseif(name MATCHES "^\"([^/\"]+)/")
                set(target "${CMAKE_MATCH_1}")
                if(NOT target STREQUAL folder AND NOT target IN_LIST allowed_${folder})
                    if(target IN_LIST core_folders)
                        list(APPEND violations
                             "${shown}: ${name}: ${folder}/ may not include ${target}/")
                    else()
                        list(APPEND violations "${shown}: ${name}: not a folder of the core")
                    endif()
                endif()
            elseif(name MATCHES "^\"")
                list(APPEND violations "${shown}: ${name}: name the folder of a core header")
            endif()
        endforeach()
    endforeach()
endforeach()

# The language store is a module of its own: it uses nothing of ours, and every host takes
# it from there (the simulator holds no copy of its own).
file(GLOB lang_files "${ROOT}/lang/*.h" "${ROOT}/lang/*.cpp")
foreach(file IN LISTS lang_files)
    file(RELATIVE_PATH shown "${ROOT}" "${file}")
    includes_of("${file}" names)
    foreach(name IN LISTS names)
        string(REGEX REPLACE "^\"(.*)\"$" "\\1" own "${name}")
        if(name MATCHES "^\"" AND (own MATCHES "/" OR NOT EXISTS "${ROOT}/lang/${own}"))
            list(APPEND violations "${shown}: ${name}: lang/ uses nothing of ours")
        endif()
    endforeach()
endforeach()

file(GLOB_RECURSE stores "${ROOT}/*/TextStore.h" "${ROOT}/*/TextStore.cpp")
foreach(file IN LISTS stores)
    file(RELATIVE_PATH shown "${ROOT}" "${file}")
    if(NOT shown MATCHES "^lang/" AND NOT shown MATCHES "^build")
        list(APPEND violations "${shown}: the language texts live in lang/ alone")
    endif()
endforeach()

if(violations)
    list(LENGTH violations count)
    list(JOIN violations "\n  " shown)
    message(FATAL_ERROR "${count} include(s) break the layer rules:\n  ${shown}")
endif()
message(STATUS "layer rules kept")
