/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The module entry: Setup gate, flash-descriptor probe, firmware waits,
  interface programming and initialization, publication of the service, the
  status HOB and the status PPI, and the S3-resume function-disable policy.
**/
#include "EngineInterfacePei.h"

#include "InterfaceModel.h"
#include "MessageService.h"
#include "RegisterAccess.h"
#include "RegisterMap.h"
#include "StartupProbes.h"
#include "Timebase.h"

namespace {

constexpr EFI_GUID mReadOnlyVariablePpiGuid = EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID;
constexpr CHAR16 mSetupVariableName[] = u"Setup";

constexpr UINTN PPI_LIST_FLAGS = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;

/* The status PPI's interface is one byte: 1 once the service is in the PPI
   database and the status HOB created. The module runs in place from flash, where a store
   to its own data does not take effect, so the byte is not written at all:
   both values are constants, each with its own constant descriptor, and the
   entry installs the one that matches the outcome. Nothing can read the byte
   before the status PPI is installed, and it is installed once, with its final
   value, so a reader sees exactly what a writable byte would hold. */
constexpr UINT8 mStartupIncomplete = 0;
constexpr UINT8 mStartupComplete = 1;

constexpr EFI_PEI_PPI_DESCRIPTOR mStartupIncompletePpiDescriptor = {
    PPI_LIST_FLAGS, const_cast<EFI_GUID *>(&gEngineStartupStatusPpiGuid),
    const_cast<UINT8 *>(&mStartupIncomplete)};
constexpr EFI_PEI_PPI_DESCRIPTOR mStartupCompletePpiDescriptor = {
    PPI_LIST_FLAGS, const_cast<EFI_GUID *>(&gEngineStartupStatusPpiGuid),
    const_cast<UINT8 *>(&mStartupComplete)};

/* Firmware states, bits 3:0 of FirmwareStatus. */
constexpr UINT32 FIRMWARE_STATE_INITIALIZING = 1;
constexpr UINT32 FIRMWARE_STATE_NORMAL = 2;
constexpr UINT32 FIRMWARE_STATE_RECOVERY = 5;

BOOLEAN IsUsableFirmwareState(UINT32 FirmwareStatus) {
  const UINT32 State = FirmwareStatus & FIRMWARE_STATE_MASK;
  return State == FIRMWARE_STATE_NORMAL || State == FIRMWARE_STATE_RECOVERY ? TRUE : FALSE;
}

/* Reads "Setup" into Data. FALSE when it cannot be read or is too short to
   define the bytes the entry uses: such a variable counts as disabled.

   The out-parameters of the PEI services start out NULL here and below: a
   foundation may answer with a warning, which is no error, and write
   nothing, and a NULL it hands back is no PPI or HOB either. */
BOOLEAN ReadSetupVariable(CONST EFI_PEI_SERVICES **PeiServices, UINT8 *Data) {
  /* A read may succeed with a warning and write nothing: the two bytes the
     entry decides on are zero until the read writes them, so such a
     variable counts as disabled. */
  Data[SETUP_ENABLE_OFFSET] = 0;
  Data[SETUP_S3_POLICY_OFFSET] = 0;
  EFI_PEI_READ_ONLY_VARIABLE_PPI *Variables = NULL;
  const EFI_STATUS Status =
      (*PeiServices)
          ->LocatePpi(PeiServices, &mReadOnlyVariablePpiGuid, 0, NULL, reinterpret_cast<VOID **>(&Variables));
  if (EFI_ERROR(Status) || Variables == NULL) {
    return FALSE;
  }
  UINTN DataSize = SETUP_VARIABLE_SIZE;
  const EFI_STATUS ReadStatus = Variables->PeiGetVariable(
      const_cast<EFI_PEI_SERVICES **>(PeiServices), const_cast<CHAR16 *>(mSetupVariableName),
      const_cast<EFI_GUID *>(&gSetupVariableGuid), NULL, &DataSize, Data);
  return !EFI_ERROR(ReadStatus) && DataSize >= SETUP_MINIMUM_SIZE ? TRUE : FALSE;
}

/* Pool memory, zero-filled through the PEI services. NULL when the pool
   failed: nothing is written to a failed allocation. */
VOID *AllocateZeroedPool(CONST EFI_PEI_SERVICES **PeiServices, UINTN Size) {
  VOID *Buffer = NULL;
  if (EFI_ERROR((*PeiServices)->AllocatePool(PeiServices, Size, &Buffer)) || Buffer == NULL) {
    return NULL;
  }
  (*PeiServices)->SetMem(Buffer, Size, 0);
  return Buffer;
}

/* The six operations in slot order; FlowControlAddress stays 0 from the fill. */
void FillServiceRecord(ENGINE_MESSAGE_PPI *Record) {
  Record->InitializeInterface = InitializeInterface;
  Record->GetFirmwareStatus = GetFirmwareStatus;
  Record->WaitEngineReady = WaitEngineReady;
  Record->SendAndReceive = SendAndReceive;
  Record->SendMessage = SendMessage;
  Record->ReceiveMessage = ReceiveMessage;
}

/* Waits, through slot 1, for the firmware to move on from initializing to a
   usable state. The deadline is tested before the state. */
EFI_STATUS WaitFirmwareUsable(const ENGINE_MESSAGE_PPI *Record, UINT32 *FirmwareStatus) {
  TIMEBASE_STATE Timebase;
  AcquireTimebase(&Timebase);
  DEADLINE Deadline;
  StartTimeout(&Deadline, RESET_TIMEOUT_TICKS);
  for (;;) {
    /* A failed read keeps the last value, so the wait runs on to its deadline. */
    (void)Record->GetFirmwareStatus(FirmwareStatus);
    if (IsTimedOut(&Deadline)) {
      ReleaseTimebase(&Timebase);
      return EFI_TIMEOUT;
    }
    if (IsUsableFirmwareState(*FirmwareStatus)) {
      ReleaseTimebase(&Timebase);
      return EFI_SUCCESS;
    }
  }
}

void CopyGuid(EFI_GUID *Destination, const EFI_GUID *Source) {
  Destination->Data1 = Source->Data1;
  Destination->Data2 = Source->Data2;
  Destination->Data3 = Source->Data3;
  for (UINTN Index = 0; Index < sizeof(Source->Data4); Index++) {
    Destination->Data4[Index] = Source->Data4[Index];
  }
}

/* Leaves the auxiliary firmware status for later boot phases. FALSE when the
   HOB could not be created. */
BOOLEAN CreateStatusHob(CONST EFI_PEI_SERVICES **PeiServices) {
  const UINT32 AuxStatus = MmioRead32(ConfigRegisterAddress(AUX_FIRMWARE_STATUS_ADDRESS));
  ENGINE_STATUS_HOB *Hob = NULL;
  const EFI_STATUS Status =
      (*PeiServices)
          ->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION, static_cast<UINT16>(ENGINE_STATUS_HOB_LENGTH),
                      reinterpret_cast<VOID **>(&Hob));
  if (EFI_ERROR(Status) || Hob == NULL) {
    return FALSE;
  }
  CopyGuid(&Hob->Header.Name, &gEngineStatusHobGuid);
  Hob->AuxStatusBit0 = static_cast<UINT8>(AuxStatus & AUX_STATUS_BIT0_MASK);
  Hob->AuxStatusBits7To1 =
      static_cast<UINT8>((AuxStatus >> AUX_STATUS_BITS7TO1_SHIFT) & AUX_STATUS_BITS7TO1_MASK);
  return TRUE;
}

/* On an S3 resume, turns engine-related functions off as the policy byte says.
   Bits are only ever added. A boot mode the foundation does not hand back
   is no S3 resume. */
void ApplyS3Policy(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Policy) {
  EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION;
  if (EFI_ERROR((*PeiServices)->GetBootMode(PeiServices, &BootMode)) || BootMode != BOOT_ON_S3_RESUME) {
    return;
  }
  if ((Policy & S3_POLICY_KEEP_FUNCTIONS) != 0) {
    return;
  }
  const UINT32 Bits =
      (Policy & S3_POLICY_PARTIAL_DISABLE) != 0 ? FUNCTION_DISABLE_PARTIAL : FUNCTION_DISABLE_FULL;
  MmioOr32(FUNCTION_DISABLE_ADDRESS, Bits);
}

/* The bring-up, from the Setup gate to the initialized interface: every step
   before the service is published. Returns what the entry returns, and in
   *ServiceDescriptor the service's descriptor once the interface is
   initialized (it stays NULL on every path that stops before). */
EFI_STATUS BringUpInterface(CONST EFI_PEI_SERVICES **PeiServices, UINT8 *Setup,
                            EFI_PEI_PPI_DESCRIPTOR **ServiceDescriptor) {
  if (!ReadSetupVariable(PeiServices, Setup) || Setup[SETUP_ENABLE_OFFSET] != SETUP_ENGINE_ENABLED) {
    return EFI_SUCCESS;
  }

  UINT32 DescriptorDword;
  if (EFI_ERROR(ReadFlashDescriptor(DESCRIPTOR_PROBE_SECTION, DESCRIPTOR_PROBE_INDEX, &DescriptorDword))) {
    return EFI_UNSUPPORTED;
  }

  /* Pool is never freed: when a later step stops the start-up, the record
     and its descriptor stay in place, unpublished. */
  ENGINE_MESSAGE_PPI *Record =
      static_cast<ENGINE_MESSAGE_PPI *>(AllocateZeroedPool(PeiServices, sizeof(ENGINE_MESSAGE_PPI)));
  if (Record == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  FillServiceRecord(Record);
  EFI_PEI_PPI_DESCRIPTOR *Descriptor =
      static_cast<EFI_PEI_PPI_DESCRIPTOR *>(AllocateZeroedPool(PeiServices, sizeof(EFI_PEI_PPI_DESCRIPTOR)));
  if (Descriptor == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  Descriptor->Flags = PPI_LIST_FLAGS;
  Descriptor->Guid = const_cast<EFI_GUID *>(&gEngineMessagePpiGuid);
  Descriptor->Ppi = Record;

  EFI_STATUS Status = WaitFirmwareSettled();
  if (EFI_ERROR(Status)) {
    return Status;
  }

  UINT32 FirmwareStatus;
  Status = Record->GetFirmwareStatus(&FirmwareStatus);
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  if ((FirmwareStatus & FIRMWARE_STATE_MASK) == FIRMWARE_STATE_INITIALIZING) {
    if (EFI_ERROR(WaitFirmwareUsable(Record, &FirmwareStatus))) {
      return EFI_TIMEOUT;
    }
  } else if (!IsUsableFirmwareState(FirmwareStatus)) {
    /* The engine is not in a state that takes messages: nothing to publish. */
    return EFI_SUCCESS;
  }

  ProgramInterfaceBase();
  if (Record->InitializeInterface() != EFI_SUCCESS) {
    return EFI_NOT_READY;
  }
  *ServiceDescriptor = Descriptor;
  return EFI_SUCCESS;
}

/* Installs the message service and leaves the status HOB. TRUE when both are
   done: the service is in the PPI database and the HOB created. A failed
   installation creates no HOB, since nothing could use it. */
BOOLEAN PublishService(CONST EFI_PEI_SERVICES **PeiServices, EFI_PEI_PPI_DESCRIPTOR *ServiceDescriptor) {
  if (EFI_ERROR((*PeiServices)->InstallPpi(PeiServices, ServiceDescriptor))) {
    return FALSE;
  }
  return CreateStatusHob(PeiServices);
}

void InstallStatusPpi(CONST EFI_PEI_SERVICES **PeiServices, BOOLEAN Complete) {
  (void)(*PeiServices)
      ->InstallPpi(PeiServices, Complete ? &mStartupCompletePpiDescriptor : &mStartupIncompletePpiDescriptor);
}

} // namespace

extern "C" EFI_STATUS EFIAPI EngineInterfacePeiEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                     CONST EFI_PEI_SERVICES **PeiServices) {
  (void)FileHandle;

  SetChipsetControlBit();

  UINT8 Setup[SETUP_VARIABLE_SIZE];
  EFI_PEI_PPI_DESCRIPTOR *ServiceDescriptor = NULL;
  const EFI_STATUS Status = BringUpInterface(PeiServices, Setup, &ServiceDescriptor);
  if (ServiceDescriptor == NULL) {
    /* Stopped before the service: the status PPI says so, and that is all. */
    InstallStatusPpi(PeiServices, FALSE);
    return Status;
  }

  /* Order of visibility: the service, then the HOB, then the status PPI with
     its final byte, installed once. */
  InstallStatusPpi(PeiServices, PublishService(PeiServices, ServiceDescriptor));

  /* With the byte read at the start: "Setup" is not read again. */
  ApplyS3Policy(PeiServices, Setup[SETUP_S3_POLICY_OFFSET]);
  return EFI_SUCCESS;
}
