# SPDX-License-Identifier: BSD-2-Clause-Patent
# Runs one fuzz target over its seed corpus and then for RUNS fresh inputs
# more, from a fixed seed; fails on any finding. Usage:
#   cmake -DFUZZER=... -DCORPUS=... -DWORK=... -DRUNS=N -P RunFuzzer.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/new)
file(GLOB seeds ${CORPUS}/*)
list(LENGTH seeds count)
math(EXPR runs "${count} + ${RUNS}")
execute_process(
  COMMAND ${FUZZER} ${WORK}/new ${CORPUS} -runs=${runs} -seed=1 -max_len=1024 -timeout=60
    -artifact_prefix=${WORK}/ -print_final_stats=1
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} found a fault (exit ${result}); the input is in ${WORK}")
endif()
