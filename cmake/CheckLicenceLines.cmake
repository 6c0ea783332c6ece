# SPDX-License-Identifier: BSD-2-Clause-Patent
# Every source file of the tree carries the licence's SPDX line, so that a file
# taken on its own still says under which terms it may be used. Run with
# cmake -DSOURCE_DIR=<the tree> -P CheckLicenceLines.cmake; lists each file
# without the line and fails when there is one.
set(folders benchmarks cmake edk2 engine-core examples fuzz host-platform include module scripts
            target tests tools variable-adapter)
set(patterns *.cpp *.h *.c *.S *.ld *.py *.sh *.cmake *.in CMakeLists.txt)
set(files ${SOURCE_DIR}/CMakeLists.txt)
foreach(folder IN LISTS folders)
  foreach(pattern IN LISTS patterns)
    file(GLOB_RECURSE found ${SOURCE_DIR}/${folder}/${pattern})
    list(APPEND files ${found})
  endforeach()
endforeach()
# The named scenarios are installed with the programs.
file(GLOB found ${SOURCE_DIR}/scenarios/*.toml)
list(APPEND files ${found})
list(FILTER files EXCLUDE REGEX "/fuzz/corpus/")
list(REMOVE_DUPLICATES files)

set(missing "")
foreach(file IN LISTS files)
  file(STRINGS ${file} line LIMIT_COUNT 1 REGEX "SPDX-License-Identifier: BSD-2-Clause-Patent")
  if(NOT line)
    file(RELATIVE_PATH name ${SOURCE_DIR} ${file})
    string(APPEND missing "  ${name}\n")
  endif()
endforeach()
list(LENGTH files checked)
if(missing)
  message(FATAL_ERROR "without the line 'SPDX-License-Identifier: BSD-2-Clause-Patent':\n${missing}")
endif()
message(STATUS "${checked} source files carry the licence line")
