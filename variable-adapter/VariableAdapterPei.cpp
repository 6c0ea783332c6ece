/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  A PEI module that publishes the read-only variable PPI (the one the engine
  interface module reads "Setup" through) on a platform that publishes only
  the PI read-only variable PPI.

  The two GetVariable members differ only in their first argument: the PEI
  services pointer in the older PPI, the PPI itself in the PI one. The
  module keeps nothing: it runs in place from flash, where it cannot write,
  so every call finds the PI PPI again through the services pointer its
  caller passes. Its dependency expression names the PI PPI, so that PPI is
  there whenever this one is.
**/
#include "ReadOnlyVariable2Ppi.h"

namespace {

constexpr EFI_GUID mReadOnlyVariable2PpiGuid = EFI_PEI_READ_ONLY_VARIABLE2_PPI_GUID;
constexpr EFI_GUID mReadOnlyVariablePpiGuid = EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID;

EFI_STATUS LocateVariable2Ppi(EFI_PEI_SERVICES **PeiServices, const EFI_PEI_READ_ONLY_VARIABLE2_PPI **Ppi) {
  VOID *Interface = NULL;
  const EFI_STATUS Status = (*PeiServices)
                                ->LocatePpi(const_cast<CONST EFI_PEI_SERVICES **>(PeiServices),
                                            &mReadOnlyVariable2PpiGuid, 0, NULL, &Interface);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  *Ppi = static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI *>(Interface);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetVariable(EFI_PEI_SERVICES **PeiServices, CHAR16 *VariableName, EFI_GUID *VendorGuid,
                              UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  const EFI_PEI_READ_ONLY_VARIABLE2_PPI *Ppi = NULL;
  const EFI_STATUS Status = LocateVariable2Ppi(PeiServices, &Ppi);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  return Ppi->GetVariable(Ppi, VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI GetNextVariableName(EFI_PEI_SERVICES **PeiServices, UINTN *VariableNameSize,
                                      CHAR16 *VariableName, EFI_GUID *VendorGuid) {
  const EFI_PEI_READ_ONLY_VARIABLE2_PPI *Ppi = NULL;
  const EFI_STATUS Status = LocateVariable2Ppi(PeiServices, &Ppi);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  return Ppi->NextVariableName(Ppi, VariableNameSize, VariableName, VendorGuid);
}

constexpr EFI_PEI_READ_ONLY_VARIABLE_PPI mReadOnlyVariablePpi = {GetVariable, GetNextVariableName};

constexpr EFI_PEI_PPI_DESCRIPTOR mReadOnlyVariablePpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID *>(&mReadOnlyVariablePpiGuid),
    const_cast<EFI_PEI_READ_ONLY_VARIABLE_PPI *>(&mReadOnlyVariablePpi)};

} // namespace

/**
  Installs the read-only variable PPI.

  @retval EFI_SUCCESS           The PPI is installed.
  @retval EFI_OUT_OF_RESOURCES  The PEI Foundation had no room for it.
**/
extern "C" EFI_STATUS EFIAPI VariableAdapterPeiEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                     CONST EFI_PEI_SERVICES **PeiServices) {
  (void)FileHandle;
  return (*PeiServices)->InstallPpi(PeiServices, &mReadOnlyVariablePpiDescriptor);
}
