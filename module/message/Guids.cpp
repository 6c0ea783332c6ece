/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The GUIDs the module publishes and looks up, in its read-only data.
**/
#include "EngineMessagePpi.h"

extern "C" {
const EFI_GUID gEngineMessagePpiGuid = ENGINE_MESSAGE_PPI_GUID;
const EFI_GUID gEngineStartupStatusPpiGuid = ENGINE_STARTUP_STATUS_PPI_GUID;
const EFI_GUID gEngineStatusHobGuid = ENGINE_STATUS_HOB_GUID;
const EFI_GUID gSetupVariableGuid = SETUP_VARIABLE_GUID;
}
