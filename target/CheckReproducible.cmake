# SPDX-License-Identifier: BSD-2-Clause-Patent
# Builds the shipped images, firmware files and EDK2 package a second time,
# from the same source into another folder (whose path then differs in
# every place a build could write it), and compares each file byte for byte
# with the first build's.
# The second build takes the first one's compilers and Python interpreter.
#   cmake -DSOURCE_DIR=... -DFIRST_DIR=<target folder of the first build> -DWORK_DIR=...
#         -DC_COMPILER=... -DCXX_COMPILER=... -DPYTHON=... -DFILES=<file listing the outputs>
#         -P CheckReproducible.cmake
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G Ninja -DCMAKE_C_COMPILER=${C_COMPILER}
          -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DENGINE_TESTS=OFF -DENGINE_TOOLS=OFF -DENGINE_BENCHMARKS=OFF
          -DENGINE_FUZZ=OFF -DENGINE_BOOTS=OFF -DENGINE_INSTALL=OFF -DENGINE_PYTHON=${PYTHON}
  RESULT_VARIABLE configured OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "the second build does not configure:\n${log}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR} --target firmware_files
  RESULT_VARIABLE built OUTPUT_VARIABLE log ERROR_VARIABLE log)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "the second build fails:\n${log}")
endif()
file(STRINGS ${FILES} outputs)
set(differ)
foreach(output ${outputs})
  file(RELATIVE_PATH name ${FIRST_DIR} ${output})
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${output} ${WORK_DIR}/target/${name}
    RESULT_VARIABLE same)
  if(same EQUAL 0)
    message(STATUS "same bytes: ${name}")
  else()
    message(STATUS "DIFFERENT: ${name}")
    list(APPEND differ ${name})
  endif()
endforeach()
list(LENGTH outputs count)
if(differ OR count EQUAL 0)
  message(FATAL_ERROR "two builds of the same source differ in: ${differ}")
endif()
message(STATUS "${count} files, the same bytes in both builds")
file(REMOVE_RECURSE ${WORK_DIR})
