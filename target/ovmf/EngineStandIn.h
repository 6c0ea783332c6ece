/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The engine part of the platform stand-in: on QEMU, where nothing answers
  as the engine, an engine model behind trapped pages (0:22.0's
  configuration page and the interface's registers) serves the module's
  accesses. The stand-in starts it from the case's settings; whoever reports
  the outcome first calls Finish through the PPI below, which prints what
  the model served and takes the trap out again, before the boot goes on.

  Settings (all optional):
    engine=1          the model and the trap
    state0=V ... state7=V, tick1=T ... tick7=T
                      FirmwareStatus: state k from tick k on (HPET ticks since
                      the first read; tick0 is 0); default state0=5
    never-ready=1     a fault of the engine's fault table (EngineFaults.h) by
                      its name, on from the start; any of them, several at once
    reset-request=1   the engine asks for a reset from the start
    counter-stopped=1 the HPET's page trapped too: its main counter never
                      moves, whatever the module writes
    reply=N           every reply carries N payload bytes (default: an echo)
    bootmode=N        the boot mode the stand-in sets before the module runs
**/
#ifndef ENGINE_STAND_IN_H_
#define ENGINE_STAND_IN_H_

#include "TestPeim.h"

/* clang-format off */
#define ENGINE_STAND_IN_PPI_GUID {0x3B9F0C2D, 0x5E71, 0x4A86, {0x9D, 0x14, 0x7C, 0x2E, 0x6B, 0xA0, 0x58, 0xF3}}
/* clang-format on */

typedef struct ENGINE_STAND_IN_PPI ENGINE_STAND_IN_PPI;
struct ENGINE_STAND_IN_PPI {
  VOID(EFIAPI *Finish)(ENGINE_STAND_IN_PPI *This);
};

/* Applies the engine settings; installs the PPI when there is an engine. */
VOID StartEngineStandIn(CONST EFI_PEI_SERVICES **PeiServices, const SETTINGS &Settings);

/* For the reporter: Finish through the PPI, when there is one. */
inline VOID FinishEngineStandIn(CONST EFI_PEI_SERVICES **PeiServices) {
  constexpr EFI_GUID Guid = ENGINE_STAND_IN_PPI_GUID;
  VOID *Ppi = NULL;
  if ((*PeiServices)->LocatePpi(PeiServices, &Guid, 0, NULL, &Ppi) == EFI_SUCCESS && Ppi != NULL) {
    auto *StandIn = static_cast<ENGINE_STAND_IN_PPI *>(Ppi);
    StandIn->Finish(StandIn);
  }
}

#endif /* ENGINE_STAND_IN_H_ */
