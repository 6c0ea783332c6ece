/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  A PEI Foundation stand-in for the boot on QEMU: a PPI database, the boot
  mode, a HOB list, a bump pool, SetMem and CopyMem, and the read-only
  variable PPI with one "Setup" variable. Every other service answers
  EFI_UNSUPPORTED. Each service keeps a count of its calls.
**/
#ifndef KERNEL_PEI_STAND_IN_H_
#define KERNEL_PEI_STAND_IN_H_

#include "EngineMessagePpi.h"
#include "FreestandingHelpers.h"

constexpr UINT32 SETUP_SIZE = 1110;
constexpr UINT32 SETUP_ENABLE_BYTE = 966;
constexpr UINT32 SETUP_S3_POLICY_BYTE = 986;
constexpr UINT32 MAX_PPIS = 16;

struct PEI_STAND_IN {
  EFI_BOOT_MODE BootMode;
  UINT8 Setup[SETUP_SIZE];
  /* The PPIs in the order they were installed, the variable PPI first. */
  const EFI_PEI_PPI_DESCRIPTOR *Ppis[MAX_PPIS];
  UINT32 PpiCount;
  /* The HOB list: handoff table, created HOBs, end marker. */
  UINT64 HobArea[256];
  EFI_HOB_GENERIC_HEADER *HobEnd;
  UINT64 Pool[512];
  UINT32 PoolUsed;
  /* Call counts. */
  UINT32 InstallCalls;
  UINT32 LocateCalls;
  UINT32 GetVariableCalls;
  UINT32 AllocateCalls;
  UINT32 SetMemCalls;
  UINT32 CreateHobCalls;
  UINT32 GetBootModeCalls;
  UINT32 UnsupportedCalls;
};

/* Sets up the stand-in and returns the PEI services pointer for the entry. */
CONST EFI_PEI_SERVICES **PeiStandInStart(PEI_STAND_IN *StandIn);

/* The interface of the Instance-th PPI installed under Guid, or NULL. */
VOID *FindInstalledPpi(const PEI_STAND_IN *StandIn, const EFI_GUID *Guid, UINT32 Instance);

/* The first GUID extension HOB named Guid, or NULL. */
EFI_HOB_GUID_TYPE *FindGuidHob(const PEI_STAND_IN *StandIn, const EFI_GUID *Guid);

#endif /* KERNEL_PEI_STAND_IN_H_ */
