/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The reporter: a test PEIM that waits for the end of PEI and then prints on
  the debug port what the engine interface module left: its status PPI and
  the byte behind it, the message service PPI, the status HOB, and the
  registers the module reads and writes. Then it turns off the paging that
  the platform stand-in turned on, prints "done" and ends the emulator, so
  a case takes no longer than the PEI phase (unless the settings say stay=1).
  When the case's settings give digestat= and digestsize=, it also prints a
  digest of those bytes.

  Waiting for the end of PEI (rather than for the status PPI) makes it report
  also when the module is never dispatched, and after every PEIM that may
  use the module's service. On an S3 resume there is no end of PEI to wait
  for (OVMF would try to resume): it reports when it is dispatched, which
  such a case sets after the module. Before its report it has the platform
  stand-in print what its engine model served and take the trap out.
**/
#include "EngineStandIn.h"
#include "TestPeim.h"

namespace {

constexpr EFI_GUID mEndOfPeiGuid = EFI_PEI_END_OF_PEI_PHASE_PPI_GUID;
constexpr EFI_GUID mStatusPpiGuid = ENGINE_STARTUP_STATUS_PPI_GUID;
constexpr EFI_GUID mServiceGuid = ENGINE_MESSAGE_PPI_GUID;
constexpr EFI_GUID mStatusHobGuid = ENGINE_STATUS_HOB_GUID;
constexpr EFI_GUID mPlatformStateHobGuid = PLATFORM_STATE_HOB_GUID;
constexpr EFI_GUID mReadOnlyVariablePpiGuid = EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID;
constexpr UINT32 CR0_PAGING = 1u << 31;

VOID *Locate(CONST EFI_PEI_SERVICES **PeiServices, const EFI_GUID *Guid) {
  VOID *Ppi = NULL;
  if ((*PeiServices)->LocatePpi(PeiServices, Guid, 0, NULL, &Ppi) != EFI_SUCCESS) {
    return NULL;
  }
  return Ppi;
}

void PrintBytes(const char *Key, const UINT8 *Bytes, UINT32 Length) {
  Print(Key);
  Print("=");
  for (UINT32 Index = 0; Index < Length; ++Index) {
    const char Digits[3] = {"0123456789abcdef"[Bytes[Index] >> 4], "0123456789abcdef"[Bytes[Index] & 0xF],
                            '\0'};
    Print(Digits);
  }
  Print(" ");
}

EFI_STATUS EFIAPI ReportAtEndOfPei(EFI_PEI_SERVICES **Services, EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor,
                                   VOID *Ppi) {
  (void)Descriptor;
  (void)Ppi;
  auto PeiServices = const_cast<CONST EFI_PEI_SERVICES **>(Services);
  FinishEngineStandIn(PeiServices);
  const auto *StatusByte = static_cast<const UINT8 *>(Locate(PeiServices, &mStatusPpiGuid));
  Print("outcome StatusPpi=");
  Print(StatusByte == NULL ? "none" : (*StatusByte == 1 ? "1" : (*StatusByte == 0 ? "0" : "other")));
  Print(" ");
  PrintField("StatusPpiAt", static_cast<UINT32>(reinterpret_cast<UINTN>(StatusByte)));
  Print("Service=");
  Print(Locate(PeiServices, &mServiceGuid) != NULL ? "installed" : "none");
  Print(" VariablePpi=");
  Print(Locate(PeiServices, &mReadOnlyVariablePpiGuid) != NULL ? "installed" : "none");
  UINT16 Length = 0;
  const auto *Hob = static_cast<const UINT8 *>(FindGuidHob(PeiServices, &mStatusHobGuid, &Length));
  Print(" StatusHob=");
  Print(Hob != NULL ? "present " : "none ");
  if (Hob != NULL) {
    PrintBytes("StatusHobBytes", Hob, Length);
  }
  Print("\n");
  PrintHardware("after");
  /* An image the case placed to run in place: shows whether anyone patched it. */
  const SETTINGS Settings = FindSettings(PeiServices);
  UINT32 DigestAt = 0;
  UINT32 DigestSize = 0;
  if (FindSetting(Settings, "digestat", &DigestAt) && FindSetting(Settings, "digestsize", &DigestSize)) {
    Print("image ");
    PrintField("DigestAt", DigestAt);
    PrintField("Digest", Digest(reinterpret_cast<const UINT8 *>(static_cast<UINTN>(DigestAt)), DigestSize));
    Print("\n");
  }

  const auto *State =
      static_cast<const PLATFORM_STATE_HOB *>(FindGuidHob(PeiServices, &mPlatformStateHobGuid, &Length));
  if (State != NULL) {
    /* Paging off first, then the registers as the stand-in found them. */
    UINT32 Cr0;
    __asm__ volatile("movl %%cr0, %0" : "=r"(Cr0));
    __asm__ volatile("movl %0, %%cr0" : : "r"(Cr0 & ~CR0_PAGING) : "memory");
    __asm__ volatile("movl %0, %%cr3" : : "r"(State->Cr3) : "memory");
    __asm__ volatile("movl %0, %%cr4" : : "r"(State->Cr4));
    __asm__ volatile("movl %0, %%cr0" : : "r"(State->Cr0) : "memory");
  }
  Print("done\n");
  /* stay=1: the boot goes on into DXE, and something later ends the run. */
  UINT32 Stay = 0;
  FindSetting(Settings, "stay", &Stay);
  if (Stay == 0) {
    ExitEmulator(EXIT_DONE);
  }
  return EFI_SUCCESS;
}

constexpr EFI_PEI_NOTIFY_DESCRIPTOR mEndOfPeiNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID *>(&mEndOfPeiGuid), ReportAtEndOfPei};

} // namespace

extern "C" EFI_STATUS EFIAPI ReporterPeiEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                              CONST EFI_PEI_SERVICES **PeiServices) {
  (void)FileHandle;
  EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION;
  if ((*PeiServices)->GetBootMode(PeiServices, &BootMode) == EFI_SUCCESS && BootMode == BOOT_ON_S3_RESUME) {
    return ReportAtEndOfPei(const_cast<EFI_PEI_SERVICES **>(PeiServices), NULL, NULL);
  }
  return (*PeiServices)->NotifyPpi(PeiServices, &mEndOfPeiNotify);
}
