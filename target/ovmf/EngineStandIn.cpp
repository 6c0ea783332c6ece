/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The engine model and its trap under OVMF's PEI Core. Like the rest of the
  stand-in this writes nothing into its own image, which may run in place:
  its state is a pool record that carries the PPI, and the model (with the
  trap's tables and entry points) lives in pages it allocates, which exist
  once memory is installed.
**/
#include "EngineStandIn.h"

#include "TrappedEngine.h"

namespace {

constexpr EFI_GUID mEngineStandInGuid = ENGINE_STAND_IN_PPI_GUID;
constexpr UINT32 INTERFACE_BASE = 0xFEDB0000u; /* where the module puts the registers */
constexpr UINT32 PAGE_SIZE = 4096;
constexpr UINT32 DEFAULT_STATE = 5;
/* 100 us on QEMU's 100 MHz HPET. */
constexpr UINT64 RESET_DELAY_TICKS = 10000;
constexpr EFI_MEMORY_TYPE EFI_BOOT_SERVICES_DATA = 4;

struct ENGINE_STAND_IN {
  ENGINE_STAND_IN_PPI Ppi; /* first: Finish is called with its address */
  EFI_PEI_PPI_DESCRIPTOR Descriptor;
  TRAPPED_ENGINE *Engine;
};

VOID ReportUnserved(UINT32 Eip, UINT32 Address, const char *Reason) {
  Print("unserved ");
  PrintField("Eip", Eip);
  PrintField("Address", Address);
  Print("Reason=");
  Print(Reason);
  Print("\n");
  ExitEmulator(EXIT_FAILED);
}

VOID EFIAPI Finish(ENGINE_STAND_IN_PPI *This) {
  auto *StandIn = reinterpret_cast<ENGINE_STAND_IN *>(This);
  if (StandIn->Engine != NULL) {
    TrappedEngineReport(StandIn->Engine, Print);
    Print("\n");
    TrappedEngineStop(StandIn->Engine);
    StandIn->Engine = NULL;
  }
}

/* "state<k>" and "tick<k>". */
BOOLEAN FindIndexed(const SETTINGS &Settings, const char *Stem, UINT32 Index, UINT32 *Value) {
  char Key[8];
  UINT32 Length = 0;
  for (; Stem[Length] != '\0'; ++Length) {
    Key[Length] = Stem[Length];
  }
  Key[Length] = static_cast<char>('0' + Index);
  Key[Length + 1] = '\0';
  return FindSetting(Settings, Key, Value);
}

/* TRUE when the settings give Key exactly this value. */
BOOLEAN IsSetTo(const SETTINGS &Settings, const char *Key, UINT32 Faulty) {
  UINT32 Value = 0;
  return FindSetting(Settings, Key, &Value) && Value == Faulty ? TRUE : FALSE;
}

TRAPPED_ENGINE *StartEngine(CONST EFI_PEI_SERVICES **PeiServices, const SETTINGS &Settings) {
  /* Zeroed byte by byte: there is no library to clear a record this size. */
  TRAPPED_ENGINE_OPTIONS Options;
  volatile UINT8 *OptionBytes = reinterpret_cast<volatile UINT8 *>(&Options);
  for (UINTN Index = 0; Index < sizeof(Options); ++Index) {
    OptionBytes[Index] = 0;
  }
  Options.StateCount = 1;
  Options.StateValue[0] = DEFAULT_STATE;
  for (UINT32 Index = 0; Index < TRAPPED_ENGINE_MAX_STATES; ++Index) {
    UINT32 Value = 0;
    UINT32 Tick = 0;
    if (!FindIndexed(Settings, "state", Index, &Value)) {
      break;
    }
    if (Index > 0) {
      FindIndexed(Settings, "tick", Index, &Tick);
    }
    Options.StateValue[Index] = Value;
    Options.StateTick[Index] = Tick;
    Options.StateCount = Index + 1;
  }
  /* Each fault of the engine's fault table, by its name: never-ready=1. */
  for (const ENGINE_FAULT_ROW &Fault : ENGINE_FAULT_TABLE) {
    UINT32 On = 0;
    if (FindSetting(Settings, Fault.Name, &On) && On != 0) {
      Options.Faults |= EngineFaultBit(Fault.Kind);
    }
  }
  /* Not engine faults: a reset the engine asks for from the start, and an
     HPET whose counter never moves. */
  Options.ResetRequestedAtStart = IsSetTo(Settings, "reset-request", 1);
  Options.CounterStopped = IsSetTo(Settings, "counter-stopped", 1);
  Options.ResetDelayTicks = RESET_DELAY_TICKS;
  Options.ReplyLength = TRAPPED_ENGINE_ECHO;
  FindSetting(Settings, "reply", &Options.ReplyLength);
  Options.OnUnserved = ReportUnserved;

  EFI_PHYSICAL_ADDRESS Pages = 0;
  const UINTN PageCount = (sizeof(TRAPPED_ENGINE) + PAGE_SIZE - 1) / PAGE_SIZE;
  if ((*PeiServices)->AllocatePages(PeiServices, EFI_BOOT_SERVICES_DATA, PageCount, &Pages) != EFI_SUCCESS) {
    Print("FAULT no pages for the engine model\n");
    ExitEmulator(EXIT_FAILED);
  }
  auto *Engine = reinterpret_cast<TRAPPED_ENGINE *>(static_cast<UINTN>(Pages));
  const char *Error = TrappedEngineStart(Engine, &Options, ConfigAddress(INTERFACE_DEVICE, 0, 0),
                                         INTERFACE_BASE, HPET_COUNTER_LOW);
  if (Error != NULL) {
    Print("FAULT trap not installed: ");
    Print(Error);
    Print("\n");
    ExitEmulator(EXIT_FAILED);
  }
  Print("engine ");
  PrintField("ModelAt", static_cast<UINT32>(Pages));
  PrintField("States", Options.StateCount);
  PrintField("Ready", EngineFaultIn(Options.Faults, ENGINE_FAULT_NEVER_READY) ? 0 : 1);
  Print("\n");
  return Engine;
}

} // namespace

VOID StartEngineStandIn(CONST EFI_PEI_SERVICES **PeiServices, const SETTINGS &Settings) {
  UINT32 BootMode = 0;
  if (FindSetting(Settings, "bootmode", &BootMode)) {
    (*PeiServices)->SetBootMode(PeiServices, BootMode);
  }
  UINT32 Engine = 0;
  if (!FindSetting(Settings, "engine", &Engine) || Engine == 0) {
    return;
  }
  ENGINE_STAND_IN *StandIn = NULL;
  if ((*PeiServices)->AllocatePool(PeiServices, sizeof(*StandIn), reinterpret_cast<VOID **>(&StandIn)) !=
      EFI_SUCCESS) {
    Print("FAULT no pool for the engine stand-in\n");
    ExitEmulator(EXIT_FAILED);
  }
  StandIn->Ppi.Finish = Finish;
  StandIn->Descriptor.Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  StandIn->Descriptor.Guid = const_cast<EFI_GUID *>(&mEngineStandInGuid);
  StandIn->Descriptor.Ppi = &StandIn->Ppi;
  StandIn->Engine = StartEngine(PeiServices, Settings);
  (*PeiServices)->InstallPpi(PeiServices, &StandIn->Descriptor);
}
