/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/* The test kernel at 1 MiB, as a multiboot loader expects it. */
ENTRY(_start)
SECTIONS
{
  . = 1M;
  .text : { *(.multiboot) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.*) *(COMMON) }
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
