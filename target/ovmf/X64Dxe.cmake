# SPDX-License-Identifier: BSD-2-Clause-Patent
# OVMF for X64 as Debian's ovmf package builds it: PEI in IA-32 (every PEIM
# of its PEI volume, the PEI Core included, is an IA-32 image), DXE and the
# shell in long mode. The IA-32 modules run in its PEI phase as in OVMF for
# IA-32; what the case adds is the status HOB they leave, read by an X64
# application in DXE. A case is for this firmware when its firmware list
# names "ia32x64" (see run_ovmf_case.py). Included by
# target/ovmf/CMakeLists.txt once the IA-32 catalogue's images are defined.

add_x64_pei_image(HobReaderApp HobReaderMain SUBSYSTEM efi_application TESTEQUIPMENT
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/HobReaderApp.cpp
  INCLUDES ${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR})

block()
  set(HOB_READER_IMAGE ${X64_DIR}/HobReaderApp.efi)
  configure_file(peims.toml.in ${CMAKE_CURRENT_BINARY_DIR}/peims-ia32x64.toml @ONLY)
endblock()

find_program(ENGINE_QEMU_X86_64 NAMES qemu-system-x86_64)
# The variable PPI in PEI comes with the SMM build, as for IA-32.
find_file(OVMF_X64_CODE OVMF_CODE_4M.secboot.fd PATHS /usr/share/OVMF NO_DEFAULT_PATH)
find_file(OVMF_X64_VARS OVMF_VARS_4M.fd PATHS /usr/share/OVMF NO_DEFAULT_PATH)
if(NOT ENGINE_QEMU_X86_64 OR NOT OVMF_X64_CODE OR NOT OVMF_X64_VARS)
  message(WARNING "qemu-system-x86_64 or OVMF for X64 not found: the X64 DXE cases are not run "
                  "(scripts/install-deps.sh installs qemu-system-x86 and ovmf)")
  return()
endif()

set(RUN_OVMF_X64_CASE ${ENGINE_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/run_ovmf_case.py --firmware ia32x64
  --peims ${CMAKE_CURRENT_BINARY_DIR}/peims-ia32x64.toml --code ${OVMF_X64_CODE} --vars ${OVMF_X64_VARS}
  --qemu ${ENGINE_QEMU_X86_64} --version ${PROJECT_VERSION})
if(ENGINE_UEFIEXTRACT)
  list(APPEND RUN_OVMF_X64_CASE --uefiextract ${ENGINE_UEFIEXTRACT})
endif()

file(GLOB cases CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cases/*.toml ${CMAKE_CURRENT_SOURCE_DIR}/bringup/*.toml)
foreach(case ${cases})
  file(STRINGS ${case} firmware REGEX "^firmware *=.*\"ia32x64\"")
  if(NOT firmware)
    continue()
  endif()
  get_filename_component(name ${case} NAME_WE)
  # Its DXE phase loads more drivers than OVMF for IA-32's (about 6 s alone):
  # room for a loaded machine.
  add_test(NAME ovmf-ia32x64.${name}
    COMMAND ${RUN_OVMF_X64_CASE} --case ${case} --work-dir ${CMAKE_CURRENT_BINARY_DIR}/ia32x64/${name}
            --timeout 100)
  set_tests_properties(ovmf-ia32x64.${name} PROPERTIES LABELS ovmf-bringup TIMEOUT 120 COST 4)
endforeach()
