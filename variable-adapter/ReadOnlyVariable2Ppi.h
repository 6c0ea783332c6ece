/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The PI read-only variable PPI, which a PI platform's variable PEIM
  publishes: GetVariable and NextVariableName, each taking the PPI itself as
  its first argument.
**/
#ifndef READ_ONLY_VARIABLE2_PPI_H_
#define READ_ONLY_VARIABLE2_PPI_H_

#include "PeiBase.h"

/* clang-format off */
#define EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID {0x2AB86EF5, 0xECB5, 0x4134, {0xB5, 0x56, 0x38, 0x54, 0xCA, 0x1F, 0xE1, 0xB4}}
/* clang-format on */

typedef struct _EFI_PEI_READ_ONLY_VARIABLE2_PPI EFI_PEI_READ_ONLY_VARIABLE2_PPI;

typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_VARIABLE2)(CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *This,
                                                  CONST CHAR16 *VariableName, CONST EFI_GUID *VariableGuid,
                                                  UINT32 *Attributes, UINTN *DataSize, VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_NEXT_VARIABLE_NAME2)(CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI *This,
                                                            UINTN *VariableNameSize, CHAR16 *VariableName,
                                                            EFI_GUID *VariableGuid);

struct _EFI_PEI_READ_ONLY_VARIABLE2_PPI {
  EFI_PEI_GET_VARIABLE2 GetVariable;
  EFI_PEI_GET_NEXT_VARIABLE_NAME2 NextVariableName;
};

#endif /* READ_ONLY_VARIABLE2_PPI_H_ */
