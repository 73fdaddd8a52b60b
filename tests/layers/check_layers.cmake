# The layer rules of the tree: each folder of the core may include only the folders below
# it, the core includes nothing outside the C++ standard library and POSIX, the hosts
# take the language texts from lang/, never from the simulator, and the layers above the
# core include only the layers they stand on.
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

# The replaceable layers above the core: who may include whom. Their includes are mostly
# bare names ("Trace.h") found through include paths, so each bare name is mapped to the
# layer whose folder holds it; a name with a core folder ("outside/Surface.h") is src/.
# Test folders (any path with a folder "tests") are exempt: a test reaches whatever it
# checks. bench/, fuzz/ and examples/ are exempt as well: the benchmarks and fuzzers drive
# every layer, and the examples build against the installed package only.
set(outer_layers adapters bridge panel sim tools)
set(uses_adapters src tools adapters)
set(uses_bridge src adapters lang tools)
set(uses_panel src adapters lang tools sim)
set(uses_sim src lang tools)
set(uses_tools src lang)
# From sim/ the bridge takes the simulated machine alone, for a machine whose sides are
# simulated; never the simulator's surface, trace or scenario runner.
set(bridge_takes_from_sim Machine.h LiveMachine.h)

function(layer_of relative out)
    if(relative MATCHES "(^|/)tests/")
        set(${out} "" PARENT_SCOPE)
    elseif(relative MATCHES "^([^/]+)/")
        set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
    else()
        set(${out} "" PARENT_SCOPE)
    endif()
endfunction()

# Every header of ours outside the test folders, by bare name (a generated header by the
# name of its template: Version.h from Version.h.in).
file(GLOB_RECURSE our_headers "${ROOT}/src/*.h" "${ROOT}/lang/*.h" "${ROOT}/tools/*.h"
     "${ROOT}/tools/*.h.in" "${ROOT}/adapters/*.h" "${ROOT}/bridge/*.h" "${ROOT}/panel/*.h"
     "${ROOT}/sim/*.h")
foreach(file IN LISTS our_headers)
    file(RELATIVE_PATH relative "${ROOT}" "${file}")
    layer_of("${relative}" layer)
    if(layer STREQUAL "")
        continue()
    endif()
    get_filename_component(bare "${file}" NAME)
    string(REGEX REPLACE "\\.in$" "" bare "${bare}")
    if(DEFINED layer_of_${bare} AND NOT layer_of_${bare} STREQUAL layer)
        list(APPEND violations "${relative}: ${bare} is also in ${layer_of_${bare}}/: a header "
                               "name names one layer")
    endif()
    set(layer_of_${bare} "${layer}")
endforeach()

foreach(layer IN LISTS outer_layers)
    file(GLOB_RECURSE files "${ROOT}/${layer}/*.h" "${ROOT}/${layer}/*.cpp")
    foreach(file IN LISTS files)
        file(RELATIVE_PATH shown "${ROOT}" "${file}")
        layer_of("${shown}" own)
        if(NOT own STREQUAL layer)
            continue()  # a test folder
        endif()
        includes_of("${file}" names)
        foreach(name IN LISTS names)
            if(NOT name MATCHES "^\"(.*)\"$")
                continue()
            endif()
            set(path "${CMAKE_MATCH_1}")
            get_filename_component(bare "${path}" NAME)
            set(target "")
            if(path MATCHES "^([^/]+)/" AND CMAKE_MATCH_1 IN_LIST core_folders)
                set(target src)
            elseif(NOT path MATCHES "/" AND DEFINED layer_of_${bare})
                set(target "${layer_of_${bare}}")
            endif()
            if(target STREQUAL "" OR target STREQUAL layer)
                continue()
            endif()
            if(layer STREQUAL "bridge" AND target STREQUAL "sim"
               AND bare IN_LIST bridge_takes_from_sim)
                continue()
            endif()
            if(NOT target IN_LIST uses_${layer})
                list(APPEND violations "${shown}: ${name}: ${layer}/ may not include ${target}/")
            endif()
        endforeach()
    endforeach()
endforeach()

if(violations)
    list(LENGTH violations count)
    list(JOIN violations "\n  " shown)
    message(FATAL_ERROR "${count} include(s) break the layer rules:\n  ${shown}")
endif()
message(STATUS "layer rules kept")
