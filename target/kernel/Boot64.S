/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/* Multiboot (version 1) entry of the long-mode test kernel: from the 32-bit
   protected mode the loader leaves, identity paging of the low 4 GB with
   2 MB pages, long mode, a 64-bit code segment, then KernelMain; the
   64-bit exception stubs; the module's X64 image carried as data. The
   tables are the kernel's own: KernelMain moves the configuration window
   in them as the IA-32 kernel does in its page directory. */

#define MULTIBOOT_MAGIC 0x1BADB002
#define MULTIBOOT_FLAGS 0x00000003 /* page-aligned modules, memory information */
#define CR0_PAGING 0x80000000
#define CR0_WRITE_PROTECT 0x00010000
#define CR4_PAE 0x20
#define EFER 0xC0000080
#define EFER_LONG_MODE 0x100
#define PAGE_PRESENT_WRITABLE 0x3
#define PAGE_LARGE 0x80

    .section .multiboot, "a"
    .p2align 2
    .long MULTIBOOT_MAGIC
    .long MULTIBOOT_FLAGS
    .long -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

    .text
    .code32
    .globl _start
_start:
    cli
    movl %eax, %esi             /* loader magic */
    movl %ebx, %edi             /* multiboot information */
    movl $KernelStackTop, %esp
    cld
    /* PML4[0] -> PDPT; PDPT[0..3] -> the four page directories. */
    movl $KernelPdpt, %eax
    orl $PAGE_PRESENT_WRITABLE, %eax
    movl %eax, KernelPml4
    xorl %ecx, %ecx
1:  movl %ecx, %eax
    shll $12, %eax
    addl $KernelDirectories, %eax
    orl $PAGE_PRESENT_WRITABLE, %eax
    movl %eax, KernelPdpt(,%ecx,8)
    incl %ecx
    cmpl $4, %ecx
    jb 1b
    /* 2048 entries of 2 MB: identity below 4 GB. */
    xorl %ecx, %ecx
2:  movl %ecx, %eax
    shll $21, %eax
    orl $(PAGE_PRESENT_WRITABLE | PAGE_LARGE), %eax
    movl %eax, KernelDirectories(,%ecx,8)
    incl %ecx
    cmpl $2048, %ecx
    jb 2b
    movl %cr4, %eax
    orl $CR4_PAE, %eax
    movl %eax, %cr4
    movl $KernelPml4, %eax
    movl %eax, %cr3
    movl $EFER, %ecx
    rdmsr
    orl $EFER_LONG_MODE, %eax
    wrmsr
    movl %cr0, %eax
    orl $(CR0_PAGING | CR0_WRITE_PROTECT), %eax
    movl %eax, %cr0
    lgdt KernelGdtPointer
    ljmp $0x08, $LongMode

    .code64
LongMode:
    movw $0x10, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movw %ax, %fs
    movw %ax, %gs
    movq $KernelStackTop, %rsp
    /* KernelMain(Magic, MultibootInfo): the System V convention of the kernel's own code. */
    movl %esi, %eax
    movl %edi, %esi
    movl %eax, %edi
    call KernelMain
3:  hlt
    jmp 3b

/* Exceptions: every stub pushes an error code (a dummy one where the processor
   pushes none) and its vector, then the common part hands the fault to C. */
    .macro STUB_NO_ERROR n
ExceptionStub\n:
    pushq $0
    pushq $\n
    jmp ExceptionCommon
    .endm
    .macro STUB_ERROR n
ExceptionStub\n:
    pushq $\n
    jmp ExceptionCommon
    .endm

    .irp n, 0,1,2,3,4,5,6,7,9,15,16,18,19,20,22,23,24,25,26,27,28,29,30,31
    STUB_NO_ERROR \n
    .endr
    .irp n, 8,10,11,12,13,14,17,21
    STUB_ERROR \n
    .endr

ExceptionCommon:
    /* ExceptionHandler(Cr2, Vector, ErrorCode, Rip) */
    movq %cr2, %rdi
    movq 0(%rsp), %rsi
    movq 8(%rsp), %rdx
    movq 16(%rsp), %rcx
    andq $-16, %rsp
    call ExceptionHandler
4:  hlt
    jmp 4b

    .section .rodata
    .p2align 3
    .globl ExceptionStubs
ExceptionStubs:
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
    .quad ExceptionStub\n
    .endr

    .p2align 3
KernelGdt:
    .quad 0
    .quad 0x00AF9A000000FFFF    /* 0x08: 64-bit code, ring 0 */
    .quad 0x00CF92000000FFFF    /* 0x10: data */
KernelGdtEnd:
KernelGdtPointer:
    .word KernelGdtEnd - KernelGdt - 1
    .long KernelGdt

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
    .p2align 12
    .globl KernelPml4
KernelPml4:
    .skip 4096
KernelPdpt:
    .skip 4096
    .globl KernelDirectories
KernelDirectories:
    .skip 4 * 4096
    .p2align 4
KernelStack:
    .skip 65536
    .globl KernelStackTop
KernelStackTop:

    .section .note.GNU-stack, "", @progbits
