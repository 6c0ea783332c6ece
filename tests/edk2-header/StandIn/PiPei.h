/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  Stand-in for the PEI phase header of an EDK2 build, for the consumer header
  test. Written from the UEFI specification (base types, status codes) and
  the Platform Initialization specification (volume 1: the PEI services
  table, PPI and notify descriptors, boot modes; volume 3: firmware volume and
  file information; HOBs), with the type and macro names EDK2 gives them. Like
  EDK2's PEI header it brings in the base header set, so MDE_CPU_IA32 or
  MDE_CPU_X64 is defined once it has been included.
**/
#pragma once

#include "Base.h"

/* ---- UEFI base types and status codes ----------------------------------- */

typedef GUID EFI_GUID;
/* Being a UINTN, a status is 32 bits wide on IA-32 and 64 on x64, with the error mark in the top
   bit of either width. A status stored in a UINT32 on x64 loses that bit and then tests as
   success. */
typedef RETURN_STATUS EFI_STATUS;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef VOID *EFI_HANDLE;

/* The test is the sign of the value as an INTN. On x64 EFI_NOT_FOUND is 0x800000000000000E, which
   is negative and so an error; EFI_SUCCESS is 0 and is not. */
#define EFI_ERROR(A) RETURN_ERROR(A)
#define EFI_SUCCESS RETURN_SUCCESS
#define EFI_UNSUPPORTED RETURN_UNSUPPORTED
#define EFI_BAD_BUFFER_SIZE RETURN_BAD_BUFFER_SIZE
#define EFI_BUFFER_TOO_SMALL RETURN_BUFFER_TOO_SMALL
#define EFI_NOT_READY RETURN_NOT_READY
#define EFI_DEVICE_ERROR RETURN_DEVICE_ERROR
#define EFI_OUT_OF_RESOURCES RETURN_OUT_OF_RESOURCES
#define EFI_NOT_FOUND RETURN_NOT_FOUND
#define EFI_NO_RESPONSE RETURN_NO_RESPONSE
#define EFI_TIMEOUT RETURN_TIMEOUT

/* The values come from the order alone, from 0 for EfiReservedMemoryType to 14 for
   EfiPersistentMemory, so an entry added in the middle would renumber those behind it.
   EfiMaxMemoryType, 15, is the bound and not a type to allocate. */
typedef enum {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiMaxMemoryType
} EFI_MEMORY_TYPE;

typedef enum { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific } EFI_RESET_TYPE;

/* 24 bytes on both processors, so the first service pointer of the table that starts with it lies
   at offset 24. */
typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;

/* ---- Boot modes --------------------------------------------------------- */

typedef UINT32 EFI_BOOT_MODE;
/* These are codes to compare for equality, not bits to test: BOOT_ON_S3_RESUME, 0x11, contains the
   bits of both 0x10 and 0x01, which are modes of their own. */
#define BOOT_WITH_FULL_CONFIGURATION 0x00
#define BOOT_WITH_MINIMAL_CONFIGURATION 0x01
#define BOOT_ASSUMING_NO_CONFIGURATION_CHANGES 0x02
#define BOOT_ON_S4_RESUME 0x05
#define BOOT_ON_S5_RESUME 0x06
#define BOOT_ON_S2_RESUME 0x10
#define BOOT_ON_S3_RESUME 0x11
#define BOOT_ON_FLASH_UPDATE 0x12
#define BOOT_IN_RECOVERY_MODE 0x20

/* ---- HOBs ----------------------------------------------------------------- */

#define EFI_HOB_TYPE_HANDOFF 0x0001
#define EFI_HOB_TYPE_GUID_EXTENSION 0x0004
/* The list carries no count; a walk ends at the HOB of this type. */
#define EFI_HOB_TYPE_END_OF_HOB_LIST 0xFFFF

/* HobLength counts the whole HOB, this 8-byte header included, so the next HOB starts at the
   header's address plus HobLength. A walk that added only the data size would land inside the same
   HOB. */
typedef struct {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
} EFI_HOB_GENERIC_HEADER;

/* The two 32-bit fields bring the first address to offset 16, so no padding arises and the record
   is 56 bytes on both processors. The addresses stay 64 bits wide on IA-32 too. */
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  EFI_BOOT_MODE BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
} EFI_HOB_HANDOFF_INFO_TABLE;

/* The data of a GUID HOB follows directly behind Name, at byte 24 (8 of header and 16 of GUID).
   Name must be compared before that data is read as a particular record. */
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
} EFI_HOB_GUID_TYPE;

/* ---- Firmware volumes and files --------------------------------------------- */

typedef UINT8 EFI_FV_FILETYPE;
typedef UINT8 EFI_SECTION_TYPE;
typedef UINT32 EFI_FV_FILE_ATTRIBUTES;
typedef UINT32 EFI_FVB_ATTRIBUTES_2;
/* Volume and file handles are both plain VOID pointers, so the compiler accepts one in place of
   the other; the caller has to keep them apart. */
typedef VOID *EFI_PEI_FV_HANDLE;
typedef VOID *EFI_PEI_FILE_HANDLE;

typedef struct {
  EFI_GUID FileName;
  EFI_FV_FILETYPE FileType;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  VOID *Buffer;
  UINT32 BufferSize;
} EFI_FV_FILE_INFO;

/* The fields up to BufferSize match EFI_FV_FILE_INFO, but the two records are not interchangeable.
   On IA-32 this one takes 36 bytes against 32, so the service that fills it would write past the
   end of the shorter record. On x64 tail padding makes both 40. */
typedef struct {
  EFI_GUID FileName;
  EFI_FV_FILETYPE FileType;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  VOID *Buffer;
  UINT32 BufferSize;
  UINT32 AuthenticationStatus;
} EFI_FV_FILE_INFO2;

/* FvSize is 64 bits even where FvStart is a 32-bit pointer. The GUIDs end at byte 36, so x64 pads
   FvStart to offset 40 while IA-32 leaves it at 36. */
typedef struct {
  EFI_FVB_ATTRIBUTES_2 FvAttributes;
  EFI_GUID FvFormat;
  EFI_GUID FvName;
  VOID *FvStart;
  UINT64 FvSize;
} EFI_FV_INFO;

/* ---- Status codes -------------------------------------------------------------- */

typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;

/* This is the header of a larger record: the data described by Type follows it, HeaderSize bytes
   from its start. */
typedef struct {
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
} EFI_STATUS_CODE_DATA;

/* ---- PPI and notify descriptors ---------------------------------------------------- */

#define EFI_PEI_PPI_DESCRIPTOR_PIC 0x00000001
#define EFI_PEI_PPI_DESCRIPTOR_PPI 0x00000010
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK 0x00000020
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH 0x00000040
/* The mask over both notify kinds, 0x20 | 0x40, to tell a notify descriptor from a PPI descriptor
   whichever kind it is. */
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES 0x00000060
/* Descriptor lists are passed without a count, so the last entry must carry this bit or the walk
   runs on past the array. A list of one needs it as well: a single PPI has Flags 0x80000010. */
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST 0x80000000

typedef struct {
  UINTN Flags;
  EFI_GUID *Guid;
  VOID *Ppi;
} EFI_PEI_PPI_DESCRIPTOR;

/* Named ahead of its definition because the table and its function types refer to each other: the
   table holds the pointers, and many of the functions take the table. */
typedef struct _EFI_PEI_SERVICES EFI_PEI_SERVICES;
typedef struct _EFI_PEI_NOTIFY_DESCRIPTOR EFI_PEI_NOTIFY_DESCRIPTOR;

/* PeiServices lacks the CONST that the services' own parameter has. C does not convert between the
   two pointer types implicitly, so a callback that calls a service with it needs a cast. */
typedef EFI_STATUS(EFIAPI *EFI_PEIM_NOTIFY_ENTRY_POINT)(IN EFI_PEI_SERVICES **PeiServices,
                                                        IN EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                                        IN VOID *Ppi);

/* The members line up with those of EFI_PEI_PPI_DESCRIPTOR, with the callback where the interface
   pointer would be, so Flags can be read first to decide how to take the third member. */
struct _EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  EFI_GUID *Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};

/* ---- The PEI services table ----------------------------------------------------- */

typedef struct _EFI_PEI_CPU_IO_PPI EFI_PEI_CPU_IO_PPI;
/* This type and the one above stay incomplete. The table holds just pointers to them, which needs
   no size, but code that includes this header cannot reach into either. */
typedef struct _EFI_PEI_PCI_CFG2_PPI EFI_PEI_PCI_CFG2_PPI;

/* The services that take PeiServices get the address of the table pointer, not the table, and are
   called as (*PeiServices)->InstallPpi(PeiServices, ...). EFIAPI has to stay in the type: on x64
   it selects the Microsoft convention, and without it the arguments would travel in other
   registers than the callee reads. */
typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PPI)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                IN CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REINSTALL_PPI)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                  IN CONST EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                                                  IN CONST EFI_PEI_PPI_DESCRIPTOR *NewPpi);
/* Instance counts from 0 among the PPIs installed under the same GUID. PpiDescriptor may be NULL
   when just the interface is wanted, as ExchangeOnce does. */
typedef EFI_STATUS(EFIAPI *EFI_PEI_LOCATE_PPI)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                               IN CONST EFI_GUID *Guid, IN UINTN Instance,
                                               IN OUT EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor,
                                               IN OUT VOID **Ppi);
typedef EFI_STATUS(EFIAPI *EFI_PEI_NOTIFY_PPI)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                               IN CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_BOOT_MODE)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                  OUT EFI_BOOT_MODE *BootMode);
typedef EFI_STATUS(EFIAPI *EFI_PEI_SET_BOOT_MODE)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                  IN EFI_BOOT_MODE BootMode);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_HOB_LIST)(IN CONST EFI_PEI_SERVICES **PeiServices, OUT VOID **HobList);
/* Length includes the HOB header. A GUID HOB with 2 bytes of data is therefore asked for with 24 +
   2 = 26, and the 16-bit type bounds header and data together. */
typedef EFI_STATUS(EFIAPI *EFI_PEI_CREATE_HOB)(IN CONST EFI_PEI_SERVICES **PeiServices, IN UINT16 Type,
                                               IN UINT16 Length, IN OUT VOID **Hob);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_NEXT_VOLUME2)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                          IN UINTN Instance,
                                                          OUT EFI_PEI_FV_HANDLE *VolumeHandle);
/* FileHandle is both the position and the result: a search starts with a NULL handle and passes
   the last one back to go on. CONST on a handle parameter fixes the pointer itself, not what it
   points to. */
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_NEXT_FILE2)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                        IN EFI_FV_FILETYPE SearchType,
                                                        IN CONST EFI_PEI_FV_HANDLE FvHandle,
                                                        IN OUT EFI_PEI_FILE_HANDLE *FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_SECTION_DATA2)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                           IN EFI_SECTION_TYPE SectionType,
                                                           IN EFI_PEI_FILE_HANDLE FileHandle,
                                                           OUT VOID **SectionData);
typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PEI_MEMORY)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                       IN EFI_PHYSICAL_ADDRESS MemoryBegin,
                                                       IN UINT64 MemoryLength);
/* Pages counts 4 KiB units, so 3 asks for 0x3000 bytes. Memory receives 64 bits on IA-32 too; the
   address of a 4-byte pointer variable passed here would be overrun. */
typedef EFI_STATUS(EFIAPI *EFI_PEI_ALLOCATE_PAGES)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                   IN EFI_MEMORY_TYPE MemoryType, IN UINTN Pages,
                                                   OUT EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS(EFIAPI *EFI_PEI_ALLOCATE_POOL)(IN CONST EFI_PEI_SERVICES **PeiServices, IN UINTN Size,
                                                  OUT VOID **Buffer);
typedef VOID(EFIAPI *EFI_PEI_COPY_MEM)(IN VOID *Destination, IN VOID *Source, IN UINTN Length);
/* Size comes before Value, the reverse of C's memset. Both are integers, so swapped arguments
   compile. */
typedef VOID(EFIAPI *EFI_PEI_SET_MEM)(IN VOID *Buffer, IN UINTN Size, IN UINT8 Value);
/* OPTIONAL expands to nothing and is a note to the reader: CallerId and Data may be NULL. */
typedef EFI_STATUS(EFIAPI *EFI_PEI_REPORT_STATUS_CODE)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                       IN EFI_STATUS_CODE_TYPE Type,
                                                       IN EFI_STATUS_CODE_VALUE Value, IN UINT32 Instance,
                                                       IN CONST EFI_GUID *CallerId OPTIONAL,
                                                       IN CONST EFI_STATUS_CODE_DATA *Data OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_PEI_RESET_SYSTEM)(IN CONST EFI_PEI_SERVICES **PeiServices);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_BY_NAME)(IN CONST EFI_GUID *FileName,
                                                     IN CONST EFI_PEI_FV_HANDLE VolumeHandle,
                                                     OUT EFI_PEI_FILE_HANDLE *FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_GET_FILE_INFO)(IN CONST EFI_PEI_FILE_HANDLE FileHandle,
                                                      OUT EFI_FV_FILE_INFO *FileInfo);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_GET_VOLUME_INFO)(IN EFI_PEI_FV_HANDLE VolumeHandle,
                                                        OUT EFI_FV_INFO *VolumeInfo);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REGISTER_FOR_SHADOW)(IN EFI_PEI_FILE_HANDLE FileHandle);
/* Unlike the older section search it takes an instance, so a file with several sections of one
   type can be walked, and it also returns the authentication status. */
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_SECTION_DATA3)(
    IN CONST EFI_PEI_SERVICES **PeiServices, IN EFI_SECTION_TYPE SectionType, IN UINTN SectionInstance,
    IN EFI_PEI_FILE_HANDLE FileHandle, OUT VOID **SectionData, OUT UINT32 *AuthenticationStatus);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_GET_FILE_INFO2)(IN CONST EFI_PEI_FILE_HANDLE FileHandle,
                                                       OUT EFI_FV_FILE_INFO2 *FileInfo);
/* Takes no services pointer and returns nothing, so a caller gets no status to act on. */
typedef VOID(EFIAPI *EFI_PEI_RESET2_SYSTEM)(IN EFI_RESET_TYPE ResetType, IN EFI_STATUS ResetStatus,
                                            IN UINTN DataSize, IN VOID *ResetData OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FREE_PAGES)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                               IN EFI_PHYSICAL_ADDRESS Memory, IN UINTN Pages);

/* The order of the members is the binary interface: callers are compiled to fixed offsets, so no
   member may be moved, removed or inserted. LocatePpi, the third service, is at 24 + 2 * 8 = 40 on
   x64 and at 24 + 2 * 4 = 32 on IA-32. */
struct _EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_REINSTALL_PPI ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_NOTIFY_PPI NotifyPpi;
  EFI_PEI_GET_BOOT_MODE GetBootMode;
  EFI_PEI_SET_BOOT_MODE SetBootMode;
  EFI_PEI_GET_HOB_LIST GetHobList;
  EFI_PEI_CREATE_HOB CreateHob;
  EFI_PEI_FFS_FIND_NEXT_VOLUME2 FfsFindNextVolume;
  EFI_PEI_FFS_FIND_NEXT_FILE2 FfsFindNextFile;
  EFI_PEI_FFS_FIND_SECTION_DATA2 FfsFindSectionData;
  EFI_PEI_INSTALL_PEI_MEMORY InstallPeiMemory;
  EFI_PEI_ALLOCATE_PAGES AllocatePages;
  EFI_PEI_ALLOCATE_POOL AllocatePool;
  EFI_PEI_COPY_MEM CopyMem;
  EFI_PEI_SET_MEM SetMem;
  EFI_PEI_REPORT_STATUS_CODE ReportStatusCode;
  EFI_PEI_RESET_SYSTEM ResetSystem;
  /* This member and PciCfg point to interfaces and are not functions, yet each takes one pointer
     slot, and the offsets of the services behind them count on that. */
  EFI_PEI_CPU_IO_PPI *CpuIo;
  EFI_PEI_PCI_CFG2_PPI *PciCfg;
  EFI_PEI_FFS_FIND_BY_NAME FfsFindFileByName;
  EFI_PEI_FFS_GET_FILE_INFO FfsGetFileInfo;
  EFI_PEI_FFS_GET_VOLUME_INFO FfsGetVolumeInfo;
  EFI_PEI_REGISTER_FOR_SHADOW RegisterForShadow;
  EFI_PEI_FFS_FIND_SECTION_DATA3 FindSectionData3;
  EFI_PEI_FFS_GET_FILE_INFO2 FfsGetFileInfo2;
  EFI_PEI_RESET2_SYSTEM ResetSystem2;
  EFI_PEI_FREE_PAGES FreePages;
};

typedef EFI_STATUS(EFIAPI *EFI_PEIM_ENTRY_POINT2)(IN EFI_PEI_FILE_HANDLE FileHandle,
                                                  IN CONST EFI_PEI_SERVICES **PeiServices);
