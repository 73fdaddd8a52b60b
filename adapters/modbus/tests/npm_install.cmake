# Installs the independent Modbus TCP server into the build folder, once.
#   cmake -DNPM=/usr/bin/npm -DDIR=<build>/npm -P npm_install.cmake
set(package modbus-serial@8.0.25)
if(EXISTS ${DIR}/node_modules/modbus-serial/package.json)
    file(READ ${DIR}/node_modules/modbus-serial/package.json manifest)
    if(manifest MATCHES "\"version\": *\"8\\.0\\.25\"")
        return()
    endif()
endif()
if(NOT NPM)
    message(FATAL_ERROR "npm is missing: install nodejs and npm (scripts/setup.sh)")
endif()
file(MAKE_DIRECTORY ${DIR})
execute_process(
    COMMAND ${NPM} install --prefix ${DIR} --no-save --no-audit --no-fund --omit=optional
            --ignore-scripts ${package}
    RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm install ${package} failed (${rc})")
endif()
