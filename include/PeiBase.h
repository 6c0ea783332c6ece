/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The PEI phase types this module and its consumers share: base types, status
  codes, GUIDs, the PEI services table, PPI descriptors, HOBs and the read-only
  variable PPI. Binary layouts are those of UEFI Platform Initialization for
  PEI, so a table built by any PEI Foundation matches them.

  C-compatible: a C translation unit may include this file. It depends on no
  library header; the base types come from the compiler's own predefinitions.
**/
#ifndef PEI_BASE_H_
#define PEI_BASE_H_

/* ---- Base types ---------------------------------------------------------- */

typedef unsigned char UINT8;
typedef unsigned short UINT16;
/* Fixed-width types avoid long, which is 32 bits on IA-32 but 64 bits on X64 Linux; int and long
   long keep their widths on both. */
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef signed char INT8;
typedef short INT16;
typedef int INT32;
typedef long long INT64;
/* Follows the target's pointer width, 4 bytes on IA-32 and 8 on X64, so the structures below that
   hold UINTN and pointers change size with the image. */
typedef __UINTPTR_TYPE__ UINTN;
typedef __INTPTR_TYPE__ INTN;
typedef unsigned char BOOLEAN;
typedef char CHAR8;
#ifdef __cplusplus
/* In C++ char16_t is a distinct type, which lets u"..." literals and std::u16string data serve as
   CHAR16 without a cast. The C branch has the same 16-bit width, so the layouts agree. */
typedef char16_t CHAR16;
#else
typedef unsigned short CHAR16;
#endif
typedef void VOID;

/* BOOLEAN is a plain byte, not bool: it can hold 2, which counts as true in a condition but does
   not equal TRUE. Test for nonzero rather than comparing with TRUE. */
#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)
#ifndef NULL
#ifdef __cplusplus
/* C++ does not convert void * to other pointer types implicitly, so the C form below would not
   compile in assignments such as a typed pointer set to NULL. */
#define NULL nullptr
#else
#define NULL ((void *)0)
#endif
#endif

#define CONST const
#define IN
#define OUT
#define OPTIONAL

/* The calling convention of every PI interface: cdecl on IA-32, the Microsoft
   x64 convention on X64. A build for Linux is the host platform, where the
   module and its callers meet in the compiler's default; a build that wants
   another defines EFIAPI before including this file. */
#ifndef EFIAPI
#if defined(__i386__)
#define EFIAPI __attribute__((cdecl))
#elif defined(__x86_64__) && !defined(__linux__)
/* The attribute is part of the function type. Without it an X64 ELF compiler would pass the first
   arguments in RDI and RSI where a Microsoft x64 callee reads RCX and RDX. */
#define EFIAPI __attribute__((ms_abi))
#else
#define EFIAPI
#endif
#endif

/* 64 bits wide on IA-32 too, so turning an address into a pointer there drops the upper half;
   check that it lies below 4 GiB first. */
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT32 EFI_BOOT_MODE;
/* Both handle types are plain VOID *, so the compiler does not notice a file handle passed where a
   volume handle is expected. */
typedef VOID *EFI_PEI_FILE_HANDLE;
typedef VOID *EFI_PEI_FV_HANDLE;
typedef UINT8 EFI_FV_FILETYPE;
typedef UINT8 EFI_SECTION_TYPE;
typedef UINT32 EFI_MEMORY_TYPE;
typedef UINT32 EFI_RESET_TYPE;
typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;

/* 16 bytes with no padding (4 + 2 + 2 + 8), which is what lets sameGuid compare whole structures
   with memcmp. The first three fields are little-endian in memory: a Data1 of 0xEC87D643 is stored
   as 43 D6 87 EC, not in the order of the printed text. */
typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;

/* ---- Status codes ---------------------------------------------------------- */

/* EFI_STATUS is as wide as a pointer; an error has the top bit set. */
typedef UINTN EFI_STATUS;

/* The cast comes before the shift so that the shift is done at pointer width: bit 31 on IA-32, bit
   63 on X64. Shifting a plain int by 63 would be undefined. */
#define EFI_MAX_BIT ((UINTN)1 << (sizeof(UINTN) * 8 - 1))
/* The same error therefore has a different value per image: EFI_TIMEOUT, code 18, is 0x80000012 on
   IA-32 and 0x8000000000000012 on X64. A status stored in 32 bits on X64 loses its error bit. */
#define EFI_ENCODE_ERROR(Code) ((EFI_STATUS)(EFI_MAX_BIT | (Code)))
/* Read as signed, a value with the top bit set is negative. Success (0) and the warnings (small
   positive numbers) both give false, so a caller that must tell them apart compares with
   EFI_SUCCESS. */
#define EFI_ERROR(Status) (((INTN)(EFI_STATUS)(Status)) < 0)

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_LOAD_ERROR EFI_ENCODE_ERROR(1)
#define EFI_INVALID_PARAMETER EFI_ENCODE_ERROR(2)
#define EFI_UNSUPPORTED EFI_ENCODE_ERROR(3)
#define EFI_BAD_BUFFER_SIZE EFI_ENCODE_ERROR(4)
#define EFI_BUFFER_TOO_SMALL EFI_ENCODE_ERROR(5)
#define EFI_NOT_READY EFI_ENCODE_ERROR(6)
#define EFI_DEVICE_ERROR EFI_ENCODE_ERROR(7)
#define EFI_WRITE_PROTECTED EFI_ENCODE_ERROR(8)
#define EFI_OUT_OF_RESOURCES EFI_ENCODE_ERROR(9)
#define EFI_NOT_FOUND EFI_ENCODE_ERROR(14)
#define EFI_ACCESS_DENIED EFI_ENCODE_ERROR(15)
#define EFI_NO_RESPONSE EFI_ENCODE_ERROR(16)
#define EFI_TIMEOUT EFI_ENCODE_ERROR(18)
#define EFI_ALREADY_STARTED EFI_ENCODE_ERROR(20)

/* Warnings: the top bit clear, so they are not errors. */
#define EFI_WARN_UNKNOWN_GLYPH ((EFI_STATUS)1)
#define EFI_WARN_DELETE_FAILURE ((EFI_STATUS)2)
#define EFI_WARN_WRITE_FAILURE ((EFI_STATUS)3)
/* Warnings reuse the low numbers of errors: 4 here is a warning, while 4 with the top bit set is
   EFI_BAD_BUFFER_SIZE. Compare whole status values, not the code with the top bit masked off. */
#define EFI_WARN_BUFFER_TOO_SMALL ((EFI_STATUS)4)

/* ---- Boot modes ------------------------------------------------------------ */

#define BOOT_WITH_FULL_CONFIGURATION 0x00
/* Boot modes are values to compare for equality, not flags: BOOT_ON_S3_RESUME (0x11) and
   BOOT_ON_FLASH_UPDATE (0x12) both contain the bit of BOOT_ON_S2_RESUME (0x10), and full
   configuration is 0. */
#define BOOT_WITH_MINIMAL_CONFIGURATION 0x01
#define BOOT_ASSUMING_NO_CONFIGURATION_CHANGES 0x02
#define BOOT_ON_S4_RESUME 0x05
#define BOOT_ON_S5_RESUME 0x06
#define BOOT_ON_S2_RESUME 0x10
#define BOOT_ON_S3_RESUME 0x11
#define BOOT_ON_FLASH_UPDATE 0x12
#define BOOT_IN_RECOVERY_MODE 0x20

/* ---- Tables, descriptors, HOBs ------------------------------------------- */

typedef struct {
  /* The header is 8 + 4 x 4 = 24 bytes on either width, so the first service slot after it starts
     at offset 24 in both images. */
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;

/* Stored little-endian, the lowest byte 0x50 ('P') comes first, so the text reads forwards in a
   memory dump. */
#define PEI_SERVICES_SIGNATURE 0x5652455320494550ULL /* "PEI SERV" */
/* Major revision in the upper 16 bits, minor in the lower: (1 << 16) | 70 = 0x00010046. Revisions
   packed this way can be ordered with a plain integer comparison. */
#define PEI_SERVICES_REVISION ((1U << 16) | 70U)

#define EFI_PEI_PPI_DESCRIPTOR_PIC 0x00000001
#define EFI_PEI_PPI_DESCRIPTOR_PPI 0x00000010
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK 0x00000020
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH 0x00000040
/* Mask of the two notify kinds, 0x20 | 0x40. A nonzero AND with Flags marks an entry as a
   notification rather than a PPI. */
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES 0x00000060
/* Descriptor lists carry no count: the last entry must have this bit, or a walker runs on into
   whatever follows the array. A list of one PPI has Flags 0x80000010. On X64 it is bit 31 of a
   64-bit Flags, not the top bit. */
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST 0x80000000

/* Three pointer-sized members, 12 bytes on IA-32 and 24 on X64. The PEI Foundation keeps pointers
   to installed descriptors, and LocatePpi hands them back, so a descriptor, its GUID and its
   interface must outlive the installing call and cannot sit on the stack. */
typedef struct {
  UINTN Flags;
  EFI_GUID *Guid;
  VOID *Ppi;
} EFI_PEI_PPI_DESCRIPTOR;

/* Declared ahead because the service signatures take a pointer to the table that holds them, and
   the notify callback takes the descriptor that points to it. */
typedef struct _EFI_PEI_SERVICES EFI_PEI_SERVICES;
typedef struct _EFI_PEI_NOTIFY_DESCRIPTOR EFI_PEI_NOTIFY_DESCRIPTOR;

/* PeiServices lacks the CONST that the table's own services have. C++ converts neither double
   pointer to the other implicitly, so a callback that calls a service through the table needs a
   cast. */
typedef EFI_STATUS(EFIAPI *EFI_PEIM_NOTIFY_ENTRY_POINT)(EFI_PEI_SERVICES **PeiServices,
                                                        EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                                        VOID *Ppi);

/* Matches EFI_PEI_PPI_DESCRIPTOR in size and in its first two members; the Flags bits tell whether
   the third is an interface or a function to call. */
struct _EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  EFI_GUID *Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};

#define EFI_HOB_TYPE_HANDOFF 0x0001
#define EFI_HOB_TYPE_MEMORY_ALLOCATION 0x0002
#define EFI_HOB_TYPE_RESOURCE_DESCRIPTOR 0x0003
#define EFI_HOB_TYPE_GUID_EXTENSION 0x0004
#define EFI_HOB_TYPE_UNUSED 0xFFFE
/* Marks the end of the HOB list; a walker must test for it before stepping on. */
#define EFI_HOB_TYPE_END_OF_HOB_LIST 0xFFFF

/* HobLength counts the whole HOB, this 8-byte header included, and is what a walker adds to reach
   the next one. Being 16 bits wide, it limits a HOB to less than 64 KiB. */
typedef struct {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
} EFI_HOB_GENERIC_HEADER;

/* Uses fixed-width fields only: 16 bytes up to EfiMemoryTop, then five 64-bit addresses, 56 bytes
   in all. Code of either width can thus read the same table. */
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

/* 8 + 16 = 24 bytes, so the data begins at offset 24. ENGINE_STATUS_HOB adds two bytes there,
   which gives its length of 26. */
typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
  /* GUID-specific data follows. */
} EFI_HOB_GUID_TYPE;

#define EFI_HOB_HANDOFF_TABLE_VERSION 0x0009

/* ---- The PEI services table -------------------------------------------- */

/* Records the table refers to whose members this module never uses. */
typedef struct _EFI_PEI_CPU_IO_PPI EFI_PEI_CPU_IO_PPI;
/* These types are incomplete: pointers to them compile, while sizeof or a member access is
   rejected. */
typedef struct _EFI_PEI_PCI_CFG2_PPI EFI_PEI_PCI_CFG2_PPI;
typedef struct _EFI_FV_FILE_INFO EFI_FV_FILE_INFO;
typedef struct _EFI_FV_FILE_INFO2 EFI_FV_FILE_INFO2;
typedef struct _EFI_FV_INFO EFI_FV_INFO;
typedef struct _EFI_STATUS_CODE_DATA EFI_STATUS_CODE_DATA;

/* PpiList may be an array of descriptors; EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST in the last one
   ends it. */
typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                                CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REINSTALL_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                                  CONST EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                                                  CONST EFI_PEI_PPI_DESCRIPTOR *NewPpi);
/* Instance counts from 0 among PPIs that share a GUID, so a caller visits them all by raising it
   until the result is EFI_NOT_FOUND. */
typedef EFI_STATUS(EFIAPI *EFI_PEI_LOCATE_PPI)(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID *Guid,
                                               UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor,
                                               VOID **Ppi);
typedef EFI_STATUS(EFIAPI *EFI_PEI_NOTIFY_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                               CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_BOOT_MODE)(CONST EFI_PEI_SERVICES **PeiServices,
                                                  EFI_BOOT_MODE *BootMode);
typedef EFI_STATUS(EFIAPI *EFI_PEI_SET_BOOT_MODE)(CONST EFI_PEI_SERVICES **PeiServices,
                                                  EFI_BOOT_MODE BootMode);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_HOB_LIST)(CONST EFI_PEI_SERVICES **PeiServices, VOID **HobList);
/* Length is the full HOB size, header and GUID included, not the size of the data alone. */
typedef EFI_STATUS(EFIAPI *EFI_PEI_CREATE_HOB)(CONST EFI_PEI_SERVICES **PeiServices, UINT16 Type,
                                               UINT16 Length, VOID **Hob);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_NEXT_VOLUME2)(CONST EFI_PEI_SERVICES **PeiServices,
                                                          UINTN Instance, EFI_PEI_FV_HANDLE *VolumeHandle);
/* FileHandle is both input and output: NULL starts the search, and the handle found is passed back
   in to continue after it. */
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_NEXT_FILE2)(CONST EFI_PEI_SERVICES **PeiServices,
                                                        EFI_FV_FILETYPE SearchType,
                                                        CONST EFI_PEI_FV_HANDLE VolumeHandle,
                                                        EFI_PEI_FILE_HANDLE *FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_SECTION_DATA2)(CONST EFI_PEI_SERVICES **PeiServices,
                                                           EFI_SECTION_TYPE SectionType,
                                                           EFI_PEI_FILE_HANDLE FileHandle,
                                                           VOID **SectionData);
typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PEI_MEMORY)(CONST EFI_PEI_SERVICES **PeiServices,
                                                       EFI_PHYSICAL_ADDRESS MemoryBegin, UINT64 MemoryLength);
/* Pages counts units of 4 KiB, not bytes. */
typedef EFI_STATUS(EFIAPI *EFI_PEI_ALLOCATE_PAGES)(CONST EFI_PEI_SERVICES **PeiServices,
                                                   EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                                   EFI_PHYSICAL_ADDRESS *Memory);
/* Size is in bytes. The table has FreePages for pages but no service that frees a pool buffer. */
typedef EFI_STATUS(EFIAPI *EFI_PEI_ALLOCATE_POOL)(CONST EFI_PEI_SERVICES **PeiServices, UINTN Size,
                                                  VOID **Buffer);
typedef VOID(EFIAPI *EFI_PEI_COPY_MEM)(VOID *Destination, VOID *Source, UINTN Length);
/* The size comes before the value, the reverse of memset. Swapped arguments still compile, since
   both are integers. */
typedef VOID(EFIAPI *EFI_PEI_SET_MEM)(VOID *Buffer, UINTN Size, UINT8 Value);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REPORT_STATUS_CODE)(CONST EFI_PEI_SERVICES **PeiServices,
                                                       EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                                                       UINT32 Instance, CONST EFI_GUID *CallerId,
                                                       CONST EFI_STATUS_CODE_DATA *Data);
typedef EFI_STATUS(EFIAPI *EFI_PEI_RESET_SYSTEM)(CONST EFI_PEI_SERVICES **PeiServices);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_BY_NAME)(CONST EFI_GUID *FileName,
                                                     CONST EFI_PEI_FV_HANDLE VolumeHandle,
                                                     EFI_PEI_FILE_HANDLE *FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_GET_FILE_INFO)(CONST EFI_PEI_FILE_HANDLE FileHandle,
                                                      EFI_FV_FILE_INFO *FileInfo);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_GET_VOLUME_INFO)(EFI_PEI_FV_HANDLE VolumeHandle,
                                                        EFI_FV_INFO *VolumeInfo);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REGISTER_FOR_SHADOW)(EFI_PEI_FILE_HANDLE FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_SECTION_DATA3)(CONST EFI_PEI_SERVICES **PeiServices,
                                                           EFI_SECTION_TYPE SectionType,
                                                           UINTN SectionInstance,
                                                           EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData,
                                                           UINT32 *AuthenticationStatus);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_GET_FILE_INFO2)(CONST EFI_PEI_FILE_HANDLE FileHandle,
                                                       EFI_FV_FILE_INFO2 *FileInfo);
/* Unlike EFI_PEI_RESET_SYSTEM, this has no services parameter and no status to report a failure
   with. */
typedef VOID(EFIAPI *EFI_PEI_RESET2_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                            VOID *ResetData);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FREE_PAGES)(CONST EFI_PEI_SERVICES **PeiServices,
                                               EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);

/* Callers reach a service by its offset, so the order of members is a binary contract: inserting,
   removing or reordering one redirects every later call. CreateHob, the eighth slot, lies at 24 +
   7 x 4 = 52 on IA-32 and 24 + 7 x 8 = 80 on X64. */
struct _EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  /* PPI functions */
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_REINSTALL_PPI ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_NOTIFY_PPI NotifyPpi;
  /* Boot mode functions */
  EFI_PEI_GET_BOOT_MODE GetBootMode;
  EFI_PEI_SET_BOOT_MODE SetBootMode;
  /* HOB functions */
  EFI_PEI_GET_HOB_LIST GetHobList;
  EFI_PEI_CREATE_HOB CreateHob;
  /* Firmware volume functions */
  EFI_PEI_FFS_FIND_NEXT_VOLUME2 FfsFindNextVolume;
  EFI_PEI_FFS_FIND_NEXT_FILE2 FfsFindNextFile;
  EFI_PEI_FFS_FIND_SECTION_DATA2 FfsFindSectionData;
  /* PEI memory functions */
  EFI_PEI_INSTALL_PEI_MEMORY InstallPeiMemory;
  EFI_PEI_ALLOCATE_PAGES AllocatePages;
  EFI_PEI_ALLOCATE_POOL AllocatePool;
  EFI_PEI_COPY_MEM CopyMem;
  EFI_PEI_SET_MEM SetMem;
  /* Status code */
  EFI_PEI_REPORT_STATUS_CODE ReportStatusCode;
  /* Reset */
  EFI_PEI_RESET_SYSTEM ResetSystem;
  /* I/O abstractions */
  EFI_PEI_CPU_IO_PPI *CpuIo;
  /* CpuIo and PciCfg point to interface records rather than functions, but take one pointer-sized
     slot each like the rest. */
  EFI_PEI_PCI_CFG2_PPI *PciCfg;
  /* Future installed functions */
  EFI_PEI_FFS_FIND_BY_NAME FfsFindFileByName;
  EFI_PEI_FFS_GET_FILE_INFO FfsGetFileInfo;
  EFI_PEI_FFS_GET_VOLUME_INFO FfsGetVolumeInfo;
  EFI_PEI_REGISTER_FOR_SHADOW RegisterForShadow;
  EFI_PEI_FFS_FIND_SECTION_DATA3 FindSectionData3;
  EFI_PEI_FFS_GET_FILE_INFO2 FfsGetFileInfo2;
  EFI_PEI_RESET2_SYSTEM ResetSystem2;
  /* The last of 28 slots: the table is 136 bytes on IA-32 and 248 on X64. A table whose HeaderSize
     ends before this slot does not provide it. */
  EFI_PEI_FREE_PAGES FreePages;
};

/* ---- The read-only variable PPI ------------------------------------------ */

/* clang-format off */
#define EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID {0x3CDC90C6, 0x13FB, 0x4A75, {0x9E, 0x79, 0x59, 0xE9, 0xDD, 0x78, 0xB9, 0xFA}}
/* clang-format on */

typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_VARIABLE)(EFI_PEI_SERVICES **PeiServices, CHAR16 *VariableName,
                                                 EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize,
                                                 VOID *Data);
/* VariableNameSize is in bytes, terminator included: "Setup" needs (5 + 1) x 2 = 12. The name and
   GUID are read to find the current position, then overwritten with the next variable's. */
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_NEXT_VARIABLE_NAME)(EFI_PEI_SERVICES **PeiServices,
                                                           UINTN *VariableNameSize, CHAR16 *VariableName,
                                                           EFI_GUID *VendorGuid);

/* Neither operation receives a pointer to this record, so an implementation with per-instance
   state has to find it through PeiServices. */
typedef struct {
  EFI_PEI_GET_VARIABLE PeiGetVariable;
  EFI_PEI_GET_NEXT_VARIABLE_NAME PeiGetNextVariableName;
} EFI_PEI_READ_ONLY_VARIABLE_PPI;

/* The PEI module entry point. */
typedef EFI_STATUS(EFIAPI *EFI_PEIM_ENTRY_POINT)(EFI_PEI_FILE_HANDLE FileHandle,
                                                 CONST EFI_PEI_SERVICES **PeiServices);

#endif /* PEI_BASE_H_ */
