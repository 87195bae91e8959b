# Makes one manual page, gzip-compressed as Debian installs them, written whole or not at all.
# A page written by hand (SOURCE) is only compressed. A program's page is made from its --help:
# the text laid out for help2man (help-layout.awk), then help2man with the page's include file
# (INCLUDE) for what --help leaves out, so that the page holds every line of --help.
#   cmake -DSOURCE=page.1 -DGZIP=gzip -DOUTPUT=page.1.gz -P page.cmake
#   cmake -DPROGRAM=path -DNAME=name -DSUMMARY=text -DVERSION=x.y.z -DINCLUDE=name.h2m
#         -DLAYOUT=help-layout.awk -DAWK=awk -DHELP2MAN=help2man -DGZIP=gzip
#         -DOUTPUT=name.1.gz -P page.cmake
cmake_minimum_required(VERSION 3.25)

function(need)
  foreach(variable ${ARGN})
    if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
      message(FATAL_ERROR "page.cmake: ${variable} is not given")
    endif()
  endforeach()
endfunction()

# Fails with the step's name and what it said unless every status is 0.
function(check step statuses errors)
  foreach(status ${statuses})
    if(NOT status STREQUAL "0")
      message(FATAL_ERROR "${OUTPUT}: ${step} failed (${statuses}): ${errors}")
    endif()
  endforeach()
endfunction()

need(GZIP OUTPUT)
# A private directory beside the output; the page reaches its name only once it is whole.
set(work "${OUTPUT}.work")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")

if(DEFINED SOURCE)
  set(page "${SOURCE}")
else()
  need(PROGRAM NAME SUMMARY VERSION INCLUDE LAYOUT AWK HELP2MAN)
  execute_process(COMMAND "${PROGRAM}" --help
                  COMMAND "${AWK}" -v "program=${NAME}" -f "${LAYOUT}"
                  OUTPUT_FILE "${work}/${NAME}.txt" ERROR_VARIABLE errors
                  RESULTS_VARIABLE statuses)
  check("${NAME} --help" "${statuses}" "${errors}")
  # help2man reads --help from a program of the same name that prints the laid-out text.
  file(WRITE "${work}/${NAME}" "#!/bin/sh\nexec cat \"$0.txt\"\n")
  file(CHMOD "${work}/${NAME}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  execute_process(COMMAND "${HELP2MAN}" --no-info --section=1 "--name=${SUMMARY}"
                          "--source=zalo ${VERSION}" "--manual=User Commands"
                          "--version-string=${NAME} ${VERSION}" "--include=${INCLUDE}"
                          --output=page.1 "./${NAME}"
                  WORKING_DIRECTORY "${work}" OUTPUT_VARIABLE said ERROR_VARIABLE errors
                  RESULT_VARIABLE status)
  check(help2man "${status}" "${said}${errors}")
  set(page "${work}/page.1")
endif()

execute_process(COMMAND "${GZIP}" -9 -n -c "${page}" OUTPUT_FILE "${work}/page.1.gz"
                ERROR_VARIABLE errors RESULT_VARIABLE status)
check(gzip "${status}" "${errors}")
file(RENAME "${work}/page.1.gz" "${OUTPUT}")
file(REMOVE_RECURSE "${work}")
