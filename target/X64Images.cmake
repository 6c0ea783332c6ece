# SPDX-License-Identifier: BSD-2-Clause-Patent
# The X64 images: the module, the variable adapter and the example consumer
# built from the same sources as the IA-32 ones, as PE32+ images for a PEI
# phase that runs in long mode, with the same checks, their firmware files and
# their place in the EDK2 kit. Included by target/CMakeLists.txt once the
# IA-32 images are defined (it takes their flags and link options).
#
# EFIAPI is the Microsoft x64 convention there, the default of the
# x86_64-pc-windows-msvc triple. No SSE or x87 code (general registers only):
# a PEI phase need not have saved or even enabled those units for a module.
# No unwind tables: nothing in PEI unwinds, and they would only add bytes.

string(REPLACE ";--target=i686-pc-windows-msvc;" ";--target=x86_64-pc-windows-msvc;-mgeneral-regs-only;-fno-asynchronous-unwind-tables;-fno-unwind-tables;"
       X64_IMAGE_CXX_FLAGS ";${IMAGE_CXX_FLAGS};")
list(REMOVE_ITEM X64_IMAGE_CXX_FLAGS "")
string(REPLACE ";-std=c++20;" ";-std=c11;" X64_IMAGE_C_FLAGS ";${X64_IMAGE_CXX_FLAGS};")
list(REMOVE_ITEM X64_IMAGE_C_FLAGS -fno-rtti -fno-exceptions -fno-threadsafe-statics "")

set(X64_DIR ${CMAKE_CURRENT_BINARY_DIR}/x64)
file(MAKE_DIRECTORY ${X64_DIR})

# Compiles SOURCES into X64 LTO objects in OBJECT_DIR; OUT_VAR gets their paths.
#   compile_x64_objects(OUT_VAR OBJECT_DIR SOURCES... [INCLUDES dirs...])
function(compile_x64_objects OUT_VAR OBJECT_DIR)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "INCLUDES")
  set(cxx_flags ${X64_IMAGE_CXX_FLAGS})
  set(c_flags ${X64_IMAGE_C_FLAGS})
  foreach(dir ${arg_INCLUDES})
    list(APPEND cxx_flags -I${dir})
    list(APPEND c_flags -I${dir})
  endforeach()
  file(MAKE_DIRECTORY ${OBJECT_DIR})
  compile_target_objects(objects ${OBJECT_DIR} "X64 compile" .obj CXX_FLAGS ${cxx_flags} C_FLAGS ${c_flags}
    SOURCES ${arg_UNPARSED_ARGUMENTS})
  set(${OUT_VAR} ${objects} PARENT_SCOPE)
endfunction()

# An execute-in-place PE32+ image x64/<NAME>.efi with its map and the
# compiler's frame sizes (x64/<NAME>.frames.yaml), linked as the IA-32 images
# are (see target/CMakeLists.txt: no runtime, equal section and file
# alignment, relocations kept). The image base is the IA-32 images' one:
# lld-link's default for x64 lies above 4 GB, where no PEI phase places a
# module, and a firmware build rebases from it all the same.
#   add_x64_pei_image(NAME ENTRY SOURCES... [INCLUDES dirs...] [SUBSYSTEM s] [TESTEQUIPMENT])
function(add_x64_pei_image NAME ENTRY)
  cmake_parse_arguments(PARSE_ARGV 2 arg "TESTEQUIPMENT" "SUBSYSTEM" "SOURCES;INCLUDES")
  if(NOT arg_SUBSYSTEM)
    set(arg_SUBSYSTEM efi_boot_service_driver)
  endif()
  compile_x64_objects(objects ${X64_DIR}/${NAME} ${arg_SOURCES} INCLUDES ${arg_INCLUDES})
  set(image ${X64_DIR}/${NAME}.efi)
  set(frames ${X64_DIR}/${NAME}.frames.yaml)
  set(bss)
  if(arg_TESTEQUIPMENT)
    set(bss /mllvm:-nozero-initialized-in-bss)
  endif()
  pei_link_options(link_options X64 ${NAME})
  relative_to(relative_objects ${X64_DIR} ${objects})
  add_custom_command(OUTPUT ${image} ${X64_DIR}/${NAME}.map ${X64_DIR}/${NAME}.pdb ${image}.0.5.precodegen.bc
    COMMAND ${ENGINE_LLD_LINK} ${link_options} /subsystem:${arg_SUBSYSTEM}
            /entry:${ENTRY} /align:32 /filealign:32 /base:0x400000 ${bss}
            /lldsavetemps /map:${NAME}.map /out:${NAME}.efi ${relative_objects}
    DEPENDS ${objects}
    WORKING_DIRECTORY ${X64_DIR}
    COMMENT "Linking the PE32+ image x64/${NAME}.efi"
    VERBATIM)
  add_custom_command(OUTPUT ${frames}
    COMMAND ${ENGINE_LLC} -O2 -function-sections -data-sections -filetype=null
            -pass-remarks-output=${frames} -pass-remarks-filter=prologepilog ${image}.0.5.precodegen.bc
    DEPENDS ${image}
    COMMENT "Frame sizes of x64/${NAME}.efi"
    VERBATIM)
  add_custom_target(${NAME}_x64_image ALL DEPENDS ${image} ${frames})
  engine_image_test(NAME target.x64.${NAME}_layout
    COMMAND ${ENGINE_PYTHON} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/image_tool.py --image ${image}
            --readobj ${ENGINE_LLVM_READOBJ} layout)
  engine_image_test_properties(target.x64.${NAME}_layout PROPERTIES LABELS target)
endfunction()

# The image_tool.py arguments for the X64 image NAME.
function(x64_image_tool_args OUT_VAR NAME)
  set(${OUT_VAR} ${ENGINE_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/image_tool.py
    --image ${X64_DIR}/${NAME}.efi --map ${X64_DIR}/${NAME}.map --frames ${X64_DIR}/${NAME}.frames.yaml
    --readobj ${ENGINE_LLVM_READOBJ} --objdump ${ENGINE_LLVM_OBJDUMP} --arch X64 PARENT_SCOPE)
endfunction()

# ---- The module ------------------------------------------------------------------
add_x64_pei_image(EngineInterfacePei EngineInterfacePeiEntry
  SOURCES ${IMAGE_SOURCES} INCLUDES ${ENGINE_MODULE_INCLUDE_DIRS} ${PROJECT_SOURCE_DIR}/target)
set(ENGINE_X64_IMAGE ${X64_DIR}/EngineInterfacePei.efi)
x64_image_tool_args(X64_IMAGE_TOOL EngineInterfacePei)
engine_image_test(NAME target.x64.image_properties COMMAND ${X64_IMAGE_TOOL} check)
engine_image_test(NAME target.x64.image_limits
  COMMAND ${X64_IMAGE_TOOL} report --limits ${CMAKE_CURRENT_SOURCE_DIR}/image-limits.txt)
engine_image_test_properties(target.x64.image_properties target.x64.image_limits PROPERTIES LABELS target)
if(ENGINE_TESTS)
  add_custom_target(image-report-x64 COMMAND ${X64_IMAGE_TOOL} report
    --limits ${CMAKE_CURRENT_SOURCE_DIR}/image-limits.txt
    DEPENDS EngineInterfacePei_x64_image USES_TERMINAL VERBATIM)
endif()

# The walker on x64 code: the same fixture, whose entry keeps a frame of its
# own here (40 bytes: the callee's home area and the alignment to 16) and
# reaches the large frame (392: the buffer, aligned) through a tail call:
# 40 + 8 + 392 + 8 with the return addresses. Without the tail call, 56.
if(ENGINE_TESTS)
add_x64_pei_image(StackFixture StackFixtureEntry TESTEQUIPMENT
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/stack-fixture/StackFixture.cpp INCLUDES ${PROJECT_SOURCE_DIR}/include)
x64_image_tool_args(X64_FIXTURE_TOOL StackFixture)
engine_image_test(NAME target.x64.stack_walk_tail_calls COMMAND ${X64_FIXTURE_TOOL} --entry StackFixtureEntry report)
engine_image_test_properties(target.x64.stack_walk_tail_calls PROPERTIES LABELS target
  PASS_REGULAR_EXPRESSION "Worst stack from the entry: 448 bytes: StackFixtureEntry > EndsInTailCall > WithLargeFrame"
  FAIL_REGULAR_EXPRESSION "PROBLEM")
endif()

# ---- The variable adapter and the example consumer ------------------------------
add_x64_pei_image(VariableAdapterPei VariableAdapterPeiEntry
  SOURCES ${PROJECT_SOURCE_DIR}/variable-adapter/VariableAdapterPei.cpp
  INCLUDES ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/variable-adapter)
set(ADAPTER_X64_IMAGE ${X64_DIR}/VariableAdapterPei.efi)
x64_image_tool_args(X64_ADAPTER_TOOL VariableAdapterPei)
engine_image_test(NAME target.x64.adapter_image_properties COMMAND ${X64_ADAPTER_TOOL} --entry VariableAdapterPeiEntry check)
engine_image_test_properties(target.x64.adapter_image_properties PROPERTIES LABELS target)

# The consumer calls the service through the record as an X64 PEIM does:
# eight-byte slots, the Microsoft x64 convention, and the layout checks of
# the public header compiled in.
add_x64_pei_image(ExampleConsumerPei ExampleConsumerPeiEntry
  SOURCES ${PROJECT_SOURCE_DIR}/examples/consumer/ExampleConsumerPei.c
          ${PROJECT_SOURCE_DIR}/examples/consumer/ExampleConsumer.c ${CMAKE_CURRENT_SOURCE_DIR}/LayoutChecks.c
  INCLUDES ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/examples/consumer ${PROJECT_SOURCE_DIR}/target)
set(CONSUMER_X64_IMAGE ${X64_DIR}/ExampleConsumerPei.efi)
x64_image_tool_args(X64_CONSUMER_TOOL ExampleConsumerPei)
engine_image_test(NAME target.x64.consumer_image_properties COMMAND ${X64_CONSUMER_TOOL} --entry ExampleConsumerPeiEntry check)
engine_image_test_properties(target.x64.consumer_image_properties PROPERTIES LABELS target)

# ---- Firmware files and the kit's X64 binaries -------------------------------------
# package_module (target/CMakeLists.txt) makes them with the same FILE_GUIDs
# and dependency expressions as the IA-32 files: a platform puts the file of
# its PEI phase's architecture into its volume.
if(ENGINE_UEFIEXTRACT)
  engine_image_test(NAME target.x64.firmware_files
    COMMAND ${ENGINE_PYTHON} ${PROJECT_SOURCE_DIR}/tools/firmware-file/check_firmware_files.py
            --uefiextract ${ENGINE_UEFIEXTRACT} --work-dir ${X64_DIR}/firmware-files-check
            --version ${PROJECT_VERSION}
            ${X64_DIR}/EngineInterfacePei.ffs ${ENGINE_X64_IMAGE} ${ENGINE_FILE_GUID} ${READ_ONLY_VARIABLE_PPI_GUID}
            ${X64_DIR}/VariableAdapterPei.ffs ${ADAPTER_X64_IMAGE} ${ADAPTER_FILE_GUID}
            ${READ_ONLY_VARIABLE2_PPI_GUID}
            ${X64_DIR}/ExampleConsumerPei.ffs ${CONSUMER_X64_IMAGE} ${CONSUMER_FILE_GUID}
            ${ENGINE_STARTUP_STATUS_PPI_GUID})
  engine_image_test_properties(target.x64.firmware_files PROPERTIES LABELS target)
endif()
