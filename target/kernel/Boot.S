/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/* Multiboot (version 1) entry of the test kernel, its stack, the exception
   stubs and the module's PE32 image carried as data. */

#define MULTIBOOT_MAGIC 0x1BADB002
#define MULTIBOOT_FLAGS 0x00000003 /* page-aligned modules, memory information */

    .section .multiboot, "a"
    .p2align 2
    .long MULTIBOOT_MAGIC
    .long MULTIBOOT_FLAGS
    .long -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

    .text
    .globl _start
_start:
    cli
    movl $KernelStackTop, %esp
    cld
    pushl %ebx                  /* multiboot information */
    pushl %eax                  /* loader magic */
    call KernelMain
1:  hlt
    jmp 1b

/* Exceptions: every stub pushes an error code (a dummy one where the processor
   pushes none) and its vector, then the common part hands the fault to C. */
    .macro STUB_NO_ERROR n
ExceptionStub\n:
    pushl $0
    pushl $\n
    jmp ExceptionCommon
    .endm
    .macro STUB_ERROR n
ExceptionStub\n:
    pushl $\n
    jmp ExceptionCommon
    .endm

    .irp n, 0,1,2,3,4,5,6,7,9,15,16,18,19,20,22,23,24,25,26,27,28,29,30,31
    STUB_NO_ERROR \n
    .endr
    .irp n, 8,10,11,12,13,14,17,21
    STUB_ERROR \n
    .endr

ExceptionCommon:
    movl %cr2, %eax
    pushl %eax                  /* ExceptionHandler(Cr2, Vector, ErrorCode, Eip) */
    call ExceptionHandler
2:  hlt
    jmp 2b

    .section .rodata
    .p2align 2
    .globl ExceptionStubs
ExceptionStubs:
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    .long ExceptionStub\n
    .endr

/* The image under test, byte for byte as the build produced it. */
    .p2align 4
    .globl EngineImage
    .globl EngineImageEnd
EngineImage:
    .incbin ENGINE_IMAGE_PATH
EngineImageEnd:

/* The example consumer's image, run after the module when a case asks. */
    .p2align 4
    .globl ConsumerImage
    .globl ConsumerImageEnd
ConsumerImage:
    .incbin CONSUMER_IMAGE_PATH
ConsumerImageEnd:

    .bss
    .p2align 4
KernelStack:
    .skip 65536
    .globl KernelStackTop
KernelStackTop:

    .section .note.GNU-stack, "", @progbits
