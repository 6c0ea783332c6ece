# SPDX-License-Identifier: BSD-2-Clause-Patent
# Runs scripts/build-fuzzers.sh as a fuzzing service would, with its
# variables set here, and checks what it leaves in $OUT: the target, its
# seed corpus as <target>_seed_corpus.zip holding every seed, and the target
# replaying that corpus without a finding. Usage:
#   cmake -DSOURCE_DIR=... -DWORK=... -DCC=... -DCXX=... -P CheckServiceBuild.cmake
set(out ${WORK}/out)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${out})
set(flags "-O0 -fsanitize=address,fuzzer-no-link")
set(target counter)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env CC=${CC} CXX=${CXX} "CFLAGS=${flags}" "CXXFLAGS=${flags}"
    LIB_FUZZING_ENGINE=-fsanitize=fuzzer OUT=${out} WORK=${WORK}/build FUZZ_TARGETS=${target} FUZZ_JOBS=2
    bash ${SOURCE_DIR}/scripts/build-fuzzers.sh
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "build-fuzzers.sh failed (exit ${result})")
endif()
set(fuzzer ${out}/${target}_fuzzer)
set(zip ${out}/${target}_fuzzer_seed_corpus.zip)
foreach(file ${fuzzer} ${zip})
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "build-fuzzers.sh left no ${file}")
  endif()
endforeach()

file(MAKE_DIRECTORY ${WORK}/corpus)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${WORK}/corpus RESULT_VARIABLE result)
file(GLOB seeds ${SOURCE_DIR}/fuzz/corpus/${target}/*)
file(GLOB unpacked ${WORK}/corpus/*)
list(LENGTH seeds expected)
list(LENGTH unpacked found)
if(NOT result EQUAL 0 OR NOT found EQUAL expected OR expected EQUAL 0)
  message(FATAL_ERROR "${zip} holds ${found} files, the corpus ${expected}")
endif()
foreach(seed ${seeds})
  get_filename_component(name ${seed} NAME)
  file(READ ${seed} want HEX)
  file(READ ${WORK}/corpus/${name} got HEX)
  if(NOT want STREQUAL got)
    message(FATAL_ERROR "${zip}: ${name} differs from the seed")
  endif()
endforeach()

# The target runs: a few seeds from the zip, each run once (the fuzz tests
# replay the whole corpus).
list(SUBLIST unpacked 0 5 few)
execute_process(COMMAND ${fuzzer} ${few} RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE log)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${fuzzer} failed on its seed corpus (exit ${result}):\n${log}")
endif()
