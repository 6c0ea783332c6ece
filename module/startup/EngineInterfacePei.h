/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The module entry: brings up the engine interface and publishes the message
  service, the status HOB and the status PPI.
**/
#ifndef ENGINE_INTERFACE_PEI_H_
#define ENGINE_INTERFACE_PEI_H_

#include "EngineMessagePpi.h"

/* The "Setup" variable: its size as read, and the two bytes used. */
constexpr UINTN SETUP_VARIABLE_SIZE = 1110;
constexpr UINTN SETUP_ENABLE_OFFSET = 966;
constexpr UINTN SETUP_S3_POLICY_OFFSET = 986;
/* A read shorter than this does not define both bytes. */
constexpr UINTN SETUP_MINIMUM_SIZE = SETUP_S3_POLICY_OFFSET + 1;
constexpr UINT8 SETUP_ENGINE_ENABLED = 1;

/* S3 policy byte: bit 3 leaves FunctionDisable alone, bit 0 chooses the set. */
constexpr UINT8 S3_POLICY_KEEP_FUNCTIONS = 0x08;
constexpr UINT8 S3_POLICY_PARTIAL_DISABLE = 0x01;
constexpr UINT32 FUNCTION_DISABLE_PARTIAL = 0x18; /* bits 3 and 4 */
constexpr UINT32 FUNCTION_DISABLE_FULL = 0x1E;    /* bits 1 to 4 */

/* The flash descriptor dword probed before anything is allocated. */
constexpr UINT8 DESCRIPTOR_PROBE_SECTION = 4;
constexpr UINT8 DESCRIPTOR_PROBE_INDEX = 0;

extern "C" {

/**
  The module entry, called once by the PEI Foundation.

  @param[in] FileHandle   Not used.
  @param[in] PeiServices  The PEI services table.

  @retval EFI_SUCCESS           Done: the service is published when the engine
                                was enabled and reached a usable state.
  @retval EFI_UNSUPPORTED       The flash descriptor is not there.
  @retval EFI_DEVICE_ERROR      The engine interface is absent.
  @retval EFI_NOT_READY         The firmware did not settle, or the interface
                                did not initialize.
  @retval EFI_TIMEOUT           The firmware did not reach a usable state.
  @retval EFI_OUT_OF_RESOURCES  Pool memory for the service record ran out.
**/
EFI_STATUS EFIAPI EngineInterfacePeiEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                          CONST EFI_PEI_SERVICES **PeiServices);
}

#endif /* ENGINE_INTERFACE_PEI_H_ */
