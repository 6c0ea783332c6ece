# SPDX-License-Identifier: BSD-2-Clause-Patent
# Compiles every module source as freestanding IA-32 code with warnings as
# errors, proving that the module needs no library, exceptions or RTTI. The
# sources are globbed when the check runs, so new files are covered at once.
#
#   cmake -DCXX=clang++ -DCC=clang -DSOURCE_DIR=<repo> -DWORK_DIR=<dir> -P CompileFreestanding.cmake
foreach(var CXX CC SOURCE_DIR WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

file(GLOB_RECURSE module_sources ${SOURCE_DIR}/module/*.cpp)
file(GLOB adapter_and_core_sources ${SOURCE_DIR}/variable-adapter/*.cpp ${SOURCE_DIR}/engine-core/*.cpp)
list(APPEND module_sources ${adapter_and_core_sources} ${SOURCE_DIR}/target/LayoutChecks.cpp)

set(includes -I${SOURCE_DIR}/include -I${SOURCE_DIR}/module -I${SOURCE_DIR}/module/hardware
  -I${SOURCE_DIR}/module/message -I${SOURCE_DIR}/module/startup -I${SOURCE_DIR}/target
  -I${SOURCE_DIR}/variable-adapter -I${SOURCE_DIR}/engine-core)
# -nostdlibinc: only the compiler's own headers (stddef.h, stdint.h) are reachable, no C library.
set(cxx_flags --target=i686-unknown-none-elf -ffreestanding -fno-exceptions -fno-rtti -nostdlib
  -nostdlibinc -std=c++20 -Wall -Wextra -Wpedantic -Werror)
set(c_flags -ffreestanding -nostdlib -nostdlibinc -std=c11 -Wall -Wextra -Wpedantic -Werror)

file(MAKE_DIRECTORY ${WORK_DIR})
set(failed 0)
macro(compile label)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc EQUAL 0)
    message(STATUS "ok      ${label}")
  else()
    message(STATUS "FAILED  ${label}\n${out}")
    math(EXPR failed "${failed} + 1")
  endif()
endmacro()

foreach(source ${module_sources})
  file(RELATIVE_PATH name ${SOURCE_DIR} ${source})
  string(MAKE_C_IDENTIFIER ${name} object)
  compile("${name} (C++, i686 freestanding)"
    ${CXX} ${cxx_flags} ${includes} -c ${source} -o ${WORK_DIR}/${object}.o)
endforeach()

# A consumer written in C includes the public header, for IA-32, for X64 (as a
# PE32+ image's code and as freestanding ELF code, where EFIAPI must name the
# Microsoft x64 convention) and for the host.
foreach(triple i686-unknown-none-elf x86_64-pc-windows-msvc x86_64-unknown-none-elf x86_64-unknown-linux-gnu)
  compile("target/LayoutChecks.c (C, ${triple})"
    ${CC} --target=${triple} ${c_flags} ${includes} -c ${SOURCE_DIR}/target/LayoutChecks.c
    -o ${WORK_DIR}/LayoutChecks_c_${triple}.o)
endforeach()

list(LENGTH module_sources count)
if(failed GREATER 0)
  message(FATAL_ERROR "${failed} translation unit(s) failed the freestanding compile")
endif()
message(STATUS "${count} module sources and the C consumer compile freestanding")
