/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  Stand-in for the processor binding header of an EDK2 build, written from the
  UEFI specification's data types (section 2.3) for the consumer header test:
  the same macro and type names, not EDK2's text. Like EDK2's it names the
  processor with MDE_CPU_IA32 or MDE_CPU_X64 and fixes the width of UINTN
  and the calling convention EFIAPI of each.
**/
#pragma once

#if defined(__i386__)
#define MDE_CPU_IA32
typedef unsigned int UINTN;
typedef int INTN;
#define EFIAPI __attribute__((cdecl))
#elif defined(__x86_64__)
#define MDE_CPU_X64
typedef unsigned long long UINTN;
typedef long long INTN;
#define EFIAPI __attribute__((ms_abi))
#else
#error "the stand-in knows IA-32 and x64 only"
#endif

typedef unsigned long long UINT64;
typedef long long INT64;
typedef unsigned int UINT32;
typedef int INT32;
typedef unsigned short UINT16;
typedef unsigned short CHAR16;
typedef short INT16;
typedef unsigned char BOOLEAN;
typedef unsigned char UINT8;
typedef char CHAR8;
typedef signed char INT8;

#define MAX_BIT (((UINTN)1) << (sizeof(UINTN) * 8 - 1))
