/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The binary layouts that the module shares with the PEI Foundation and with
  consumer modules, stated as compile-time assertions. Included by a C++ and a
  C translation unit, so every build of the headers checks them: on IA-32 and
  on X64 (the host's layout too) the exact offsets, on every target the same
  layout expressed in pointer widths.
**/
#ifndef IA32_LAYOUT_H_
#define IA32_LAYOUT_H_

#include "EngineMessagePpi.h"

#ifdef __cplusplus
#define LAYOUT_ASSERT(Condition, Message) static_assert(Condition, Message)
#else
#define LAYOUT_ASSERT(Condition, Message) _Static_assert(Condition, Message)
#endif
#define LAYOUT_OFFSET(Type, Member) __builtin_offsetof(Type, Member)

#define PTR sizeof(VOID *)

/* Layouts independent of the pointer width. */
LAYOUT_ASSERT(sizeof(EFI_GUID) == 16, "EFI_GUID is 16 bytes");
LAYOUT_ASSERT(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER is 24 bytes");
LAYOUT_ASSERT(sizeof(EFI_HOB_GENERIC_HEADER) == 8, "the HOB header is 8 bytes");
LAYOUT_ASSERT(sizeof(EFI_HOB_GUID_TYPE) == 24, "the GUID HOB header is 24 bytes");
LAYOUT_ASSERT(LAYOUT_OFFSET(EFI_HOB_GUID_TYPE, Name) == 8, "GUID HOB name at 8");
LAYOUT_ASSERT(LAYOUT_OFFSET(ENGINE_STATUS_HOB, AuxStatusBit0) == 24, "AuxStatusBit0 at 24");
LAYOUT_ASSERT(LAYOUT_OFFSET(ENGINE_STATUS_HOB, AuxStatusBits7To1) == 25, "AuxStatusBits7To1 at 25");
LAYOUT_ASSERT(sizeof(FLOW_CONTROL_MESSAGE) == 12, "the flow-control message is 12 bytes");

/* Layouts in pointer widths: the same on every target. */
LAYOUT_ASSERT(sizeof(EFI_STATUS) == PTR, "EFI_STATUS is UINTN wide");
LAYOUT_ASSERT(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 3 * PTR, "PPI descriptor: Flags, Guid, Ppi");
LAYOUT_ASSERT(LAYOUT_OFFSET(ENGINE_MESSAGE_PPI, FlowControlAddress) == 6 * PTR,
              "FlowControlAddress follows the six slots");
LAYOUT_ASSERT(LAYOUT_OFFSET(EFI_PEI_SERVICES, InstallPpi) == 24, "services start after Hdr");
LAYOUT_ASSERT(LAYOUT_OFFSET(EFI_PEI_SERVICES, LocatePpi) == 24 + 2 * PTR, "LocatePpi");
LAYOUT_ASSERT(LAYOUT_OFFSET(EFI_PEI_SERVICES, GetBootMode) == 24 + 4 * PTR, "GetBootMode");
LAYOUT_ASSERT(LAYOUT_OFFSET(EFI_PEI_SERVICES, CreateHob) == 24 + 7 * PTR, "CreateHob");
LAYOUT_ASSERT(LAYOUT_OFFSET(EFI_PEI_SERVICES, AllocatePool) == 24 + 13 * PTR, "AllocatePool");
LAYOUT_ASSERT(LAYOUT_OFFSET(EFI_PEI_SERVICES, SetMem) == 24 + 15 * PTR, "SetMem");
LAYOUT_ASSERT(sizeof(EFI_PEI_SERVICES) == 24 + 28 * PTR, "28 services after Hdr");

#if defined(__i386__)
/* The IA-32 figures that consumers and the PEI Foundation rely on. */
LAYOUT_ASSERT(sizeof(UINTN) == 4, "UINTN is 32 bits on IA-32");
LAYOUT_ASSERT(sizeof(ENGINE_MESSAGE_PPI) == 28, "ENGINE_MESSAGE_PPI is 28 bytes on IA-32");
LAYOUT_ASSERT(LAYOUT_OFFSET(ENGINE_MESSAGE_PPI, FlowControlAddress) == 24, "FlowControlAddress at 24");
LAYOUT_ASSERT(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12, "EFI_PEI_PPI_DESCRIPTOR is 12 bytes on IA-32");
LAYOUT_ASSERT(LAYOUT_OFFSET(EFI_PEI_SERVICES, AllocatePool) == 76, "AllocatePool at 76");
LAYOUT_ASSERT(sizeof(EFI_PEI_SERVICES) == 136, "EFI_PEI_SERVICES is 136 bytes on IA-32");
LAYOUT_ASSERT(sizeof(EFI_PEI_READ_ONLY_VARIABLE_PPI) == 8, "the variable PPI: two members");
#elif defined(__x86_64__)
/* The X64 figures: the same records with eight-byte slots. */
LAYOUT_ASSERT(sizeof(UINTN) == 8, "UINTN is 64 bits on X64");
LAYOUT_ASSERT(LAYOUT_OFFSET(ENGINE_MESSAGE_PPI, InitializeInterface) == 0, "slot 0 at 0");
LAYOUT_ASSERT(LAYOUT_OFFSET(ENGINE_MESSAGE_PPI, GetFirmwareStatus) == 8, "slot 1 at 8");
LAYOUT_ASSERT(LAYOUT_OFFSET(ENGINE_MESSAGE_PPI, WaitEngineReady) == 16, "slot 2 at 16");
LAYOUT_ASSERT(LAYOUT_OFFSET(ENGINE_MESSAGE_PPI, SendAndReceive) == 24, "slot 3 at 24");
LAYOUT_ASSERT(LAYOUT_OFFSET(ENGINE_MESSAGE_PPI, SendMessage) == 32, "slot 4 at 32");
LAYOUT_ASSERT(LAYOUT_OFFSET(ENGINE_MESSAGE_PPI, ReceiveMessage) == 40, "slot 5 at 40");
LAYOUT_ASSERT(LAYOUT_OFFSET(ENGINE_MESSAGE_PPI, FlowControlAddress) == 48, "FlowControlAddress at 48");
LAYOUT_ASSERT(sizeof(ENGINE_MESSAGE_PPI) == 56, "ENGINE_MESSAGE_PPI is 56 bytes on X64");
LAYOUT_ASSERT(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 24, "EFI_PEI_PPI_DESCRIPTOR is 24 bytes on X64");
LAYOUT_ASSERT(LAYOUT_OFFSET(EFI_PEI_SERVICES, AllocatePool) == 128, "AllocatePool at 128");
LAYOUT_ASSERT(sizeof(EFI_PEI_SERVICES) == 248, "EFI_PEI_SERVICES is 248 bytes on X64");
LAYOUT_ASSERT(sizeof(EFI_PEI_READ_ONLY_VARIABLE_PPI) == 16, "the variable PPI: two members");
#endif

#undef PTR

#endif /* IA32_LAYOUT_H_ */
