/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The PEI Foundation stand-in: the services the module calls, in PI layout
  and cdecl, answering from one PEI_STAND_IN record.
**/
#include "PeiStandIn.h"

namespace {

// The services receive no context of their own, so they all reach the record through this pointer.
// Only one record is active at a time: a second PeiStandInStart redirects every service to the new
// one.
PEI_STAND_IN *mStandIn;
EFI_PEI_SERVICES mServices;
// PEI services are passed as a pointer to a pointer. This variable gives the outer pointer a
// lasting address to refer to.
const EFI_PEI_SERVICES *mServicesPointer = &mServices;

const EFI_GUID mVariablePpiGuid = EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID;
const EFI_GUID mSetupGuid = SETUP_VARIABLE_GUID;
EFI_PEI_READ_ONLY_VARIABLE_PPI mVariablePpi;
EFI_PEI_PPI_DESCRIPTOR mVariableDescriptor;

// Walks the list up to the descriptor flagged as last, which is itself installed. Only pointers
// are stored, so the descriptors, their GUIDs and their interfaces must outlive the call. Entries
// accepted before a failure stay in the database.
EFI_STATUS EFIAPI InstallPpi(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  ++mStandIn->InstallCalls;
  if (PpiList == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  for (;; ++PpiList) {
    if ((PpiList->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0) {
      return EFI_INVALID_PARAMETER;
    }
    // The variable PPI holds one slot from the start, so 15 of the 16 are left for installs.
    if (mStandIn->PpiCount == MAX_PPIS) {
      return EFI_OUT_OF_RESOURCES;
    }
    mStandIn->Ppis[mStandIn->PpiCount++] = PpiList;
    if ((PpiList->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
      return EFI_SUCCESS;
    }
  }
}

EFI_STATUS EFIAPI LocatePpi(CONST EFI_PEI_SERVICES **, CONST EFI_GUID *Guid, UINTN Instance,
                            EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, VOID **Ppi) {
  ++mStandIn->LocateCalls;
  for (UINT32 Index = 0; Index < mStandIn->PpiCount; ++Index) {
    const EFI_PEI_PPI_DESCRIPTOR *Descriptor = mStandIn->Ppis[Index];
    // Instance is decremented only on a GUID match, because the comparison runs first. Instance 1
    // passes over the first match and returns the second. When nothing matches, the outputs are
    // left unwritten.
    if (SameGuid(Descriptor->Guid, Guid) && Instance-- == 0) {
      if (PpiDescriptor != NULL) {
        *PpiDescriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR *>(Descriptor);
      }
      *Ppi = Descriptor->Ppi;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI GetBootMode(CONST EFI_PEI_SERVICES **, EFI_BOOT_MODE *BootMode) {
  ++mStandIn->GetBootModeCalls;
  *BootMode = mStandIn->BootMode;
  return EFI_SUCCESS;
}

// Appends by turning the current end marker into the new HOB's header and writing a fresh marker
// behind it. Only the header is filled in; the data after it is the caller's to write.
EFI_STATUS EFIAPI CreateHob(CONST EFI_PEI_SERVICES **, UINT16 Type, UINT16 Length, VOID **Hob) {
  ++mStandIn->CreateHobCalls;
  // HOB lengths are multiples of eight, which keeps the next header aligned: 29 becomes 32. The
  // rounded length is what goes into the header, so a reader may see more bytes than were asked
  // for.
  const UINT16 Rounded = static_cast<UINT16>((Length + 7u) & ~7u);
  UINT8 *At = reinterpret_cast<UINT8 *>(mStandIn->HobEnd);
  // The new end marker must fit as well. HobArea counts UINT64 elements, so the limit is 2048
  // bytes from its start.
  if (At + Rounded + sizeof(EFI_HOB_GENERIC_HEADER) > reinterpret_cast<UINT8 *>(mStandIn->HobArea + 256)) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto *Header = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(At);
  Header->HobType = Type;
  Header->HobLength = Rounded;
  Header->Reserved = 0;
  mStandIn->HobEnd = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(At + Rounded);
  mStandIn->HobEnd->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  mStandIn->HobEnd->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  mStandIn->HobEnd->Reserved = 0;
  *Hob = Header;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AllocatePool(CONST EFI_PEI_SERVICES **, UINTN Size, VOID **Buffer) {
  ++mStandIn->AllocateCalls;
  // Rounding to eight keeps each following allocation aligned, since Pool is an array of UINT64.
  // Nothing is ever given back; PoolUsed only grows.
  const UINT32 Rounded = (static_cast<UINT32>(Size) + 7u) & ~7u;
  if (mStandIn->PoolUsed + Rounded > sizeof(mStandIn->Pool)) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 *At = reinterpret_cast<UINT8 *>(mStandIn->Pool) + mStandIn->PoolUsed;
  /* Pool memory is not cleared: garbage shows a missing zero fill. */
  for (UINT32 Index = 0; Index < Rounded; ++Index) {
    At[Index] = 0xAF;
  }
  mStandIn->PoolUsed += Rounded;
  *Buffer = At;
  return EFI_SUCCESS;
}

VOID EFIAPI CopyMem(VOID *Destination, VOID *Source, UINTN Length) {
  // The volatile stores keep the compiler from replacing the loop with a call to a library memcpy.
  // SetMem does the same against memset.
  auto *To = static_cast<volatile UINT8 *>(Destination);
  auto *From = static_cast<const UINT8 *>(Source);
  // The direction makes overlapping ranges work: copying down runs forward and copying up runs
  // backward, so no source byte is overwritten before it has been read.
  if (To < From) {
    for (UINTN Index = 0; Index < Length; ++Index) {
      To[Index] = From[Index];
    }
  } else {
    for (UINTN Index = Length; Index > 0; --Index) {
      To[Index - 1] = From[Index - 1];
    }
  }
}

VOID EFIAPI SetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  ++mStandIn->SetMemCalls;
  auto *To = static_cast<volatile UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Size; ++Index) {
    To[Index] = Value;
  }
}

EFI_STATUS EFIAPI GetVariable(EFI_PEI_SERVICES **, CHAR16 *VariableName, EFI_GUID *VendorGuid,
                              UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  ++mStandIn->GetVariableCalls;
  static const CHAR16 SetupName[] = u"Setup";
  // The count of 6 includes the terminator, so a longer name such as "SetupX" fails at index 5. A
  // shorter one fails at its own terminator and is not read past it.
  for (UINT32 Index = 0; Index < sizeof(SetupName) / sizeof(CHAR16); ++Index) {
    if (VariableName[Index] != SetupName[Index]) {
      return EFI_NOT_FOUND;
    }
  }
  if (!SameGuid(VendorGuid, &mSetupGuid)) {
    return EFI_NOT_FOUND;
  }
  if (Attributes != NULL) {
    *Attributes = 0x7; /* non-volatile, boot-service and runtime access */
  }
  // DataSize is the buffer's capacity on entry and the variable's size on return. A caller can
  // pass 0, learn the size of 1110 from the failure and call again with a large enough buffer.
  if (*DataSize < SETUP_SIZE) {
    *DataSize = SETUP_SIZE;
    return EFI_BUFFER_TOO_SMALL;
  }
  *DataSize = SETUP_SIZE;
  CopyMem(Data, mStandIn->Setup, SETUP_SIZE);
  return EFI_SUCCESS;
}

/* Every member the module has no business calling. cdecl leaves the
   arguments to the caller, so one function serves each signature. */
EFI_STATUS EFIAPI Unsupported() {
  ++mStandIn->UnsupportedCalls;
  return EFI_UNSUPPORTED;
}

// Deduces the slot's function pointer type, so one line refuses a service whatever its signature.
template <typename Member> void Refuse(Member &Slot) {
  Slot = reinterpret_cast<Member>(&Unsupported);
}

} // namespace

// BootMode must be set in the record beforehand, because it is copied into the handoff table here.
// The pool offset, the call counts and the Setup bytes are not touched, so the caller provides
// their starting values.
CONST EFI_PEI_SERVICES **PeiStandInStart(PEI_STAND_IN *StandIn) {
  mStandIn = StandIn;
  EFI_PEI_SERVICES &S = mServices;
  S.Hdr.Signature = PEI_SERVICES_SIGNATURE;
  S.Hdr.Revision = PEI_SERVICES_REVISION;
  S.Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  S.Hdr.CRC32 = 0;
  S.Hdr.Reserved = 0;
  S.InstallPpi = InstallPpi;
  Refuse(S.ReInstallPpi);
  S.LocatePpi = LocatePpi;
  Refuse(S.NotifyPpi);
  S.GetBootMode = GetBootMode;
  Refuse(S.SetBootMode);
  Refuse(S.GetHobList);
  S.CreateHob = CreateHob;
  Refuse(S.FfsFindNextVolume);
  Refuse(S.FfsFindNextFile);
  Refuse(S.FfsFindSectionData);
  Refuse(S.InstallPeiMemory);
  Refuse(S.AllocatePages);
  S.AllocatePool = AllocatePool;
  S.CopyMem = CopyMem;
  S.SetMem = SetMem;
  Refuse(S.ReportStatusCode);
  Refuse(S.ResetSystem);
  // These two members point to interfaces, not functions, so Unsupported cannot fill them.
  S.CpuIo = NULL;
  S.PciCfg = NULL;
  Refuse(S.FfsFindFileByName);
  Refuse(S.FfsGetFileInfo);
  Refuse(S.FfsGetVolumeInfo);
  Refuse(S.RegisterForShadow);
  Refuse(S.FindSectionData3);
  Refuse(S.FfsGetFileInfo2);
  Refuse(S.ResetSystem2);
  Refuse(S.FreePages);

  /* The HOB list begins with the handoff table and ends with its marker. */
  auto *Handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(StandIn->HobArea);
  Handoff->Header.HobType = EFI_HOB_TYPE_HANDOFF;
  Handoff->Header.HobLength = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  Handoff->Header.Reserved = 0;
  Handoff->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  Handoff->BootMode = StandIn->BootMode;
  // The list starts out empty, with its marker right behind the handoff table, where CreateHob
  // places the first HOB.
  StandIn->HobEnd = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Handoff + 1);
  StandIn->HobEnd->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  StandIn->HobEnd->HobLength = sizeof(EFI_HOB_GENERIC_HEADER);
  StandIn->HobEnd->Reserved = 0;

  mVariablePpi.PeiGetVariable = GetVariable;
  mVariablePpi.PeiGetNextVariableName = reinterpret_cast<EFI_PEI_GET_NEXT_VARIABLE_NAME>(&Unsupported);
  mVariableDescriptor.Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  mVariableDescriptor.Guid = const_cast<EFI_GUID *>(&mVariablePpiGuid);
  mVariableDescriptor.Ppi = &mVariablePpi;
  // Written directly rather than through InstallPpi, so InstallCalls does not include it.
  StandIn->Ppis[0] = &mVariableDescriptor;
  StandIn->PpiCount = 1;
  return &mServicesPointer;
}

// Matches as LocatePpi does, but on the record passed in and without adding to LocateCalls, so
// looking up a result does not change the counts.
VOID *FindInstalledPpi(const PEI_STAND_IN *StandIn, const EFI_GUID *Guid, UINT32 Instance) {
  for (UINT32 Index = 0; Index < StandIn->PpiCount; ++Index) {
    if (SameGuid(StandIn->Ppis[Index]->Guid, Guid) && Instance-- == 0) {
      return StandIn->Ppis[Index]->Ppi;
    }
  }
  return NULL;
}

EFI_HOB_GUID_TYPE *FindGuidHob(const PEI_STAND_IN *StandIn, const EFI_GUID *Guid) {
  auto *Hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(const_cast<UINT64 *>(StandIn->HobArea));
  // The walk steps by each header's length and stops only at the end marker, so it depends on
  // PeiStandInStart having run and on CreateHob keeping the marker last.
  while (Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST) {
    // Only this HOB type carries a GUID after the generic header, so the type is checked before
    // the name is read.
    if (Hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION) {
      auto *GuidHob = reinterpret_cast<EFI_HOB_GUID_TYPE *>(Hob);
      if (SameGuid(&GuidHob->Name, Guid)) {
        return GuidHob;
      }
    }
    Hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<UINT8 *>(Hob) + Hob->HobLength);
  }
  return NULL;
}
