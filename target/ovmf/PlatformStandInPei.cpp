/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The platform stand-in: a test PEIM dispatched before the engine interface
  module that gives the module the platform it expects, as a board port
  would, on QEMU's q35 under OVMF.

  - The chipset register block decoded at 0xFED1C000 and PCIEXBAR enabled,
    when no one has done it yet (before memory, OVMF's PlatformPei has not
    run); the values are PlatformPei's own.
  - IA-32 paging with 4 MB pages: identity, except virtual 0xF8000000 to
    0xFBFFFFFF, which shows the configuration window that PCIEXBAR decodes.
    What the reporter needs to turn it off again goes into a HOB.
  - The case's hardware state from the settings file of the volume:
    descriptor=0|1 (the flash descriptor signature), fwsts=N (0:22.0 config
    0x40), command=N (0:22.0 Command). 0:22.0 config 0xA0 is preset to 0x5A
    and DescriptorControl to 0xBAD, so that the reporter shows what the
    module wrote.
  With alias=0 in the settings it leaves q35 as OVMF set it up: no paging,
  no register changed, nothing preset; it only prints what it finds.
  Then it prints the "before" lines on the debug port, and starts the engine
  model behind trapped pages when the case asks (EngineStandIn.h).
**/
#include "EngineStandIn.h"
#include "TestPeim.h"

namespace {

constexpr EFI_GUID mPlatformStateHobGuid = PLATFORM_STATE_HOB_GUID;

constexpr UINT32 PDE_PRESENT = 0x001;
constexpr UINT32 PDE_WRITABLE = 0x002;
constexpr UINT32 PDE_WRITE_THROUGH = 0x008;
constexpr UINT32 PDE_CACHE_DISABLE = 0x010;
constexpr UINT32 PDE_LARGE = 0x080;
constexpr UINT32 LARGE_PAGE_SHIFT = 22;
constexpr UINT32 PAGE_SIZE = 4096;
constexpr UINT32 DEVICE_SPACE = 0x80000000u; /* above the RAM of these cases: registers, uncached */
constexpr UINT32 CR0_PAGING = 1u << 31;
constexpr UINT32 CR4_PSE = 1u << 4;
constexpr EFI_MEMORY_TYPE EFI_BOOT_SERVICES_DATA = 4;

/* ---- Paging ---------------------------------------------------------------------- */

UINT32 WindowPhysicalBase(UINT32 PcieXBar) {
  /* Length field: 0 = 256 MB, 1 = 128 MB, 2 = 64 MB; the base takes the bits above. */
  const UINT32 Length = (PcieXBar & PCIEXBAR_LENGTH_MASK) >> 1;
  const UINT32 BaseMask = Length == 2 ? 0xFC000000u : (Length == 1 ? 0xF8000000u : 0xF0000000u);
  return PcieXBar & BaseMask;
}

UINT32 *AllocatePageDirectory(CONST EFI_PEI_SERVICES **PeiServices) {
  EFI_PHYSICAL_ADDRESS Page = 0;
  if ((*PeiServices)->AllocatePages(PeiServices, EFI_BOOT_SERVICES_DATA, 1, &Page) == EFI_SUCCESS) {
    return reinterpret_cast<UINT32 *>(static_cast<UINTN>(Page));
  }
  /* Before memory some PEI Foundations have no pages: a pool twice the size holds an aligned page. */
  VOID *Pool = NULL;
  if ((*PeiServices)->AllocatePool(PeiServices, 2 * PAGE_SIZE, &Pool) != EFI_SUCCESS) {
    return NULL;
  }
  const UINTN Aligned = (reinterpret_cast<UINTN>(Pool) + PAGE_SIZE - 1) & ~static_cast<UINTN>(PAGE_SIZE - 1);
  return reinterpret_cast<UINT32 *>(Aligned);
}

BOOLEAN EnablePaging(CONST EFI_PEI_SERVICES **PeiServices, UINT32 WindowPhysical) {
  UINT32 *Directory = AllocatePageDirectory(PeiServices);
  if (Directory == NULL) {
    return FALSE;
  }
  for (UINT32 Index = 0; Index < 1024; ++Index) {
    UINT32 Physical = Index << LARGE_PAGE_SHIFT;
    if (Physical >= WINDOW_VIRTUAL && Physical - WINDOW_VIRTUAL < WINDOW_SIZE) {
      Physical = Physical - WINDOW_VIRTUAL + WindowPhysical;
    }
    UINT32 Flags = PDE_PRESENT | PDE_WRITABLE | PDE_LARGE;
    if (Physical >= DEVICE_SPACE) {
      Flags |= PDE_CACHE_DISABLE | PDE_WRITE_THROUGH;
    }
    Directory[Index] = Physical | Flags;
  }
  PLATFORM_STATE_HOB *State = NULL;
  if ((*PeiServices)
          ->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION,
                      sizeof(EFI_HOB_GUID_TYPE) + sizeof(PLATFORM_STATE_HOB),
                      reinterpret_cast<VOID **>(&State)) != EFI_SUCCESS) {
    return FALSE;
  }
  auto *Hob = reinterpret_cast<EFI_HOB_GUID_TYPE *>(State);
  Hob->Name = mPlatformStateHobGuid;
  State = reinterpret_cast<PLATFORM_STATE_HOB *>(Hob + 1);
  __asm__ volatile("movl %%cr0, %0" : "=r"(State->Cr0));
  __asm__ volatile("movl %%cr3, %0" : "=r"(State->Cr3));
  __asm__ volatile("movl %%cr4, %0" : "=r"(State->Cr4));
  State->PageDirectory = reinterpret_cast<UINTN>(Directory);
  __asm__ volatile("movl %0, %%cr4" : : "r"(State->Cr4 | CR4_PSE));
  __asm__ volatile("movl %0, %%cr3" : : "r"(Directory) : "memory");
  __asm__ volatile("movl %0, %%cr0" : : "r"(State->Cr0 | CR0_PAGING) : "memory");
  return TRUE;
}

} // namespace

extern "C" EFI_STATUS EFIAPI PlatformStandInPeiEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                     CONST EFI_PEI_SERVICES **PeiServices) {
  (void)FileHandle;
  const SETTINGS Settings = FindSettings(PeiServices);
  UINT32 Alias = 1;
  FindSetting(Settings, "alias", &Alias);
  if (Alias == 0) {
    Print("platform ");
    PrintField("PcieXBar", PortConfigRead32(0, 0, PCIEXBAR_OFFSET));
    PrintField("BlockBaseRegister", PortConfigRead32(31, 0, BLOCK_BASE_REGISTER_OFFSET));
    Print("\n");
    PrintHardware("before");
    return EFI_SUCCESS;
  }
  if (PortConfigRead32(31, 0, BLOCK_BASE_REGISTER_OFFSET) == 0) {
    PortConfigWrite32(31, 0, BLOCK_BASE_REGISTER_OFFSET, BLOCK_BASE_ENABLED);
  }
  UINT32 PcieXBar = PortConfigRead32(0, 0, PCIEXBAR_OFFSET);
  if ((PcieXBar & PCIEXBAR_ENABLE) == 0) {
    PortConfigWrite32(0, 0, PCIEXBAR_OFFSET + 4, 0);
    PortConfigWrite32(0, 0, PCIEXBAR_OFFSET, PCIEXBAR_OVMF);
    PcieXBar = PortConfigRead32(0, 0, PCIEXBAR_OFFSET);
  }
  UINT32 Cr0;
  __asm__ volatile("movl %%cr0, %0" : "=r"(Cr0));
  Print("platform ");
  PrintField("PcieXBar", PcieXBar);
  PrintField("BlockBaseRegister", PortConfigRead32(31, 0, BLOCK_BASE_REGISTER_OFFSET));
  PrintField("Cr0", Cr0);
  PrintField("StandInAt", static_cast<UINT32>(reinterpret_cast<UINTN>(&PlatformStandInPeiEntry)));
  Print("\n");
  if (!EnablePaging(PeiServices, WindowPhysicalBase(PcieXBar))) {
    Print("FAULT paging could not be set up\n");
    ExitEmulator(EXIT_FAILED);
  }

  UINT32 Descriptor = 1;
  FindSetting(Settings, "descriptor", &Descriptor);
  Poke32(DESCRIPTOR_DATA, Descriptor != 0 ? DESCRIPTOR_SIGNATURE : 0);
  Poke32(DESCRIPTOR_CONTROL, DESCRIPTOR_CONTROL_UNTOUCHED);
  if (Peek32(ConfigAddress(INTERFACE_DEVICE, 0, 0x00)) != 0xFFFFFFFFu) {
    UINT32 FirmwareStatus = 0;
    FindSetting(Settings, "fwsts", &FirmwareStatus);
    Poke32(ConfigAddress(INTERFACE_DEVICE, 0, 0x40), FirmwareStatus);
    Poke8(ConfigAddress(INTERFACE_DEVICE, 0, 0xA0), CONFIG_A0_PRESET);
    UINT32 Command = 0;
    if (FindSetting(Settings, "command", &Command)) {
      Poke16(ConfigAddress(INTERFACE_DEVICE, 0, 0x04), static_cast<UINT16>(Command));
    }
  }
  Print("settings ");
  PrintField("Found", Settings.Text != NULL);
  PrintField("Descriptor", Descriptor);
  Print("\n");
  PrintHardware("before");
  StartEngineStandIn(PeiServices, Settings);
  return EFI_SUCCESS;
}
