# SPDX-License-Identifier: BSD-2-Clause-Patent
# The long-mode test kernel: the same kernel sources built for x86_64, with
# Boot64.S (long mode, its own 2 MB page tables) and the trap of
# PageTrap64.cpp, carrying the X64 images of the module and the consumer.
# Each case of target/kernel/CMakeLists.txt runs on it too (qemu-x64.<case>)
# with the same expectations: the X64 image makes the IA-32 image's register
# accesses, and the trap serves the same counts. Included by
# target/kernel/CMakeLists.txt before its cases.

find_program(ENGINE_QEMU_X86_64 NAMES qemu-system-x86_64)
find_program(ENGINE_LLVM_OBJCOPY NAMES llvm-objcopy llvm-objcopy-14)
if(NOT ENGINE_QEMU_X86_64 OR NOT ENGINE_LLVM_OBJCOPY)
  message(WARNING "qemu-system-x86_64 or llvm-objcopy not found: the long-mode kernel cases are not run")
  return()
endif()

# The kernel's own code keeps the System V convention; the PEI services it
# offers are EFIAPI, the Microsoft x64 convention, as the image calls them.
# No red zone: the trap's faults land on the stack of the code they stop.
set(KERNEL_X64_FLAGS --target=x86_64-unknown-none-elf -ffreestanding -fno-exceptions -fno-rtti
  -fno-threadsafe-statics -fno-stack-protector -fno-pic -nostdlib -mno-red-zone -mgeneral-regs-only
  -O2 -std=c++20 -Wall -Wextra ${TARGET_WERROR}
  -I${PROJECT_SOURCE_DIR}/include -I${PROJECT_SOURCE_DIR}/target -I${CMAKE_CURRENT_SOURCE_DIR}
  -I${PROJECT_SOURCE_DIR}/target/trap -I${ENGINE_CORE_INCLUDE_DIR})
set(sources)
foreach(source Kernel.cpp Machine.cpp PeLoader.cpp PeiStandIn.cpp)
  list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/${source})
endforeach()
list(APPEND sources ${PROJECT_SOURCE_DIR}/target/trap/PageTrap64.cpp
  ${PROJECT_SOURCE_DIR}/target/trap/InstructionDecoder.cpp
  ${PROJECT_SOURCE_DIR}/target/trap/TrappedEngine.cpp ${ENGINE_CORE_SOURCES})

set(object_dir ${CMAKE_CURRENT_BINARY_DIR}/x64)
file(MAKE_DIRECTORY ${object_dir})
compile_target_objects(objects ${object_dir} "Long-mode test kernel" .o CXX_FLAGS ${KERNEL_X64_FLAGS}
  SOURCES ${sources})

set(boot_object ${object_dir}/Boot64.S.o)
add_custom_command(OUTPUT ${boot_object}
  COMMAND ${ENGINE_TARGET_CC} --target=x86_64-unknown-none-elf -c
          "-DENGINE_IMAGE_PATH=\"${ENGINE_X64_IMAGE}\"" "-DCONSUMER_IMAGE_PATH=\"${CONSUMER_X64_IMAGE}\""
          ${CMAKE_CURRENT_SOURCE_DIR}/Boot64.S -o ${boot_object}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/Boot64.S ${ENGINE_X64_IMAGE} ${CONSUMER_X64_IMAGE}
  COMMENT "Long-mode test kernel: Boot64.S with the X64 images"
  VERBATIM)

# A multiboot loader takes a 32-bit ELF file: the 64-bit kernel's sections
# are the same, its entry is 32-bit code.
set(ENGINE_X64_KERNEL ${CMAKE_CURRENT_BINARY_DIR}/kernel-x64.elf)
add_custom_command(OUTPUT ${ENGINE_X64_KERNEL}
  COMMAND ${ENGINE_LD_LLD} -m elf_x86_64 -T ${CMAKE_CURRENT_SOURCE_DIR}/Kernel.ld -o ${ENGINE_X64_KERNEL}.64
          ${boot_object} ${objects}
  COMMAND ${ENGINE_LLVM_OBJCOPY} -O elf32-i386 ${ENGINE_X64_KERNEL}.64 ${ENGINE_X64_KERNEL}
  DEPENDS ${boot_object} ${objects} ${CMAKE_CURRENT_SOURCE_DIR}/Kernel.ld
  COMMENT "Linking the long-mode test kernel"
  VERBATIM)
add_custom_target(engine_kernel_x64 ALL DEPENDS ${ENGINE_X64_KERNEL})
add_dependencies(engine_kernel_x64 EngineInterfacePei_x64_image ExampleConsumerPei_x64_image)

set(RUN_X64_CASE ${ENGINE_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/run_case.py --qemu ${ENGINE_QEMU_X86_64}
  --kernel ${ENGINE_X64_KERNEL})
