/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/* A consumer written in C: the one public header compiles on its own, and its
   layouts hold, for IA-32 and for the host. */
#include "Ia32Layout.h"

/* Something a consumer does with it: find the service and call slot 1. */
EFI_STATUS ReadEngineStatus(CONST EFI_PEI_SERVICES **PeiServices, UINT32 *FirmwareStatus);

EFI_STATUS ReadEngineStatus(CONST EFI_PEI_SERVICES **PeiServices, UINT32 *FirmwareStatus) {
  static CONST EFI_GUID Guid = ENGINE_MESSAGE_PPI_GUID;
  ENGINE_MESSAGE_PPI *Service = NULL;
  EFI_STATUS Status = (*PeiServices)->LocatePpi(PeiServices, &Guid, 0, NULL, (VOID **)&Service);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return Service->GetFirmwareStatus(FirmwareStatus);
}
