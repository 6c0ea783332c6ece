/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The host PEI Foundation: the services table, its PPI database, HOB list,
  pool heap, boot mode and read-only variable PPI.
**/
#include "PeiFoundation.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

// Marks an Anchor. from() compares it before following the owner pointer.
constexpr UINT64 ANCHOR_MAGIC = 0x4E4F49544144554FULL;
/* A failed call hands back scratch memory only up to this size, else NULL. */
constexpr std::size_t SCRATCH_LIMIT = 1024 * 1024;

// Gives 0 for 0, 8 for 1 and 8 for 8. A size within 7 of the largest value wraps to 0, so callers
// with unbounded sizes must check the size itself first.
constexpr std::size_t roundUp8(std::size_t n) {
  return (n + 7) & ~std::size_t{7};
}

// `bytes` must be a multiple of 8: the division drops a remainder, while the fill covers all of
// `bytes`. At least one word is allocated, so 0 bytes still gives a real address, and the UINT64
// elements keep it aligned to 8.
std::unique_ptr<UINT64[]> poisoned(std::size_t bytes) {
  auto block = std::make_unique_for_overwrite<UINT64[]>(std::max<std::size_t>(bytes / 8, 1));
  std::memset(block.get(), PeiFoundation::POISON, bytes);
  return block;
}

EFI_PHYSICAL_ADDRESS addressOf(const VOID *p) {
  return reinterpret_cast<UINTN>(p);
}
template <typename T> T *at(EFI_PHYSICAL_ADDRESS address) {
  return reinterpret_cast<T *>(address);
}

// The database takes a descriptor only after this test, which is why later code can read an
// entry's Guid without checking it for null. The Ppi pointer itself may be null.
bool isPpi(const EFI_PEI_PPI_DESCRIPTOR &d) {
  return (d.Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) != 0 && d.Guid;
}
bool isLast(UINTN flags) {
  return (flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0;
}

} // namespace

/* The table's members. Those that get the services pointer find their
   foundation through it; the others have nothing to record into. */
struct PeiFoundation::Services {
  static EFI_STATUS EFIAPI InstallPpi(CONST EFI_PEI_SERVICES **s, CONST EFI_PEI_PPI_DESCRIPTOR *list) {
    PeiFoundation &f = from(s);
    const std::size_t call = f.begin("InstallPpi");
    // The call number goes up on every call, failed ones included, and a planned failure is
    // decided before the list is looked at.
    if (f.config_.installFailures.fails(++f.installCalls_)) {
      return f.finish(call, EFI_OUT_OF_RESOURCES);
    }
    return f.finish(call, f.install(list, true));
  }

  // Swaps the new descriptor into the old one's slot, so with the same GUID it keeps its instance
  // number for LocatePpi.
  static EFI_STATUS EFIAPI ReInstallPpi(CONST EFI_PEI_SERVICES **s, CONST EFI_PEI_PPI_DESCRIPTOR *oldPpi,
                                        CONST EFI_PEI_PPI_DESCRIPTOR *newPpi) {
    PeiFoundation &f = from(s);
    const std::size_t call = f.begin("ReInstallPpi");
    // newPpi is taken as a single descriptor; its terminate flag is not looked at.
    if (!oldPpi || !newPpi || !isPpi(*newPpi)) {
      return f.finish(call, EFI_INVALID_PARAMETER);
    }
    // This compares addresses, so oldPpi must be the very descriptor that was installed. A copy
    // with the same contents gives EFI_NOT_FOUND.
    auto found = std::ranges::find(f.database_, oldPpi);
    if (found == f.database_.end()) {
      return f.finish(call, EFI_NOT_FOUND);
    }
    *found = newPpi;
    // The last value marks the record as a reinstallation; install() writes false there.
    f.installations_.push_back({*newPpi->Guid, newPpi, newPpi->Ppi, true});
    // The position is turned into an index before any callback runs, because a callback may
    // install more PPIs, and growing the vector would invalidate `found`.
    const auto index = static_cast<std::size_t>(found - f.database_.begin());
    f.notifyInstalled(index, index + 1);
    return f.finish(call, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI LocatePpi(CONST EFI_PEI_SERVICES **s, CONST EFI_GUID *guid, UINTN instance,
                                     EFI_PEI_PPI_DESCRIPTOR **descriptor, VOID **ppi) {
    PeiFoundation &f = from(s);
    const std::size_t call = f.begin("LocatePpi");
    if (!guid || !ppi) {
      return f.finish(call, EFI_INVALID_PARAMETER);
    }
    // A configured warning ends the call with the outputs untouched, so a caller that treats a
    // warning as success goes on with whatever its variables held.
    if (const auto warning = f.unwrittenWarning("LocatePpi")) {
      return f.finish(call, *warning);
    }
    const EFI_PEI_PPI_DESCRIPTOR *found = f.findPpi(*guid, instance);
    if (!found) {
      return f.finish(call, EFI_NOT_FOUND);
    }
    // The descriptor output is optional, unlike `ppi`. The caller gets the installed descriptor
    // itself, not a copy.
    if (descriptor) {
      *descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR *>(found);
    }
    *ppi = found->Ppi;
    return f.finish(call, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI NotifyPpi(CONST EFI_PEI_SERVICES **s, CONST EFI_PEI_NOTIFY_DESCRIPTOR *list) {
    PeiFoundation &f = from(s);
    const std::size_t call = f.begin("NotifyPpi");
    if (!list) {
      return f.finish(call, EFI_INVALID_PARAMETER);
    }
    std::size_t count = 0;
    // The terminate flag is the only end of the walk, so the caller's list must carry it. Every
    // entry is checked before the first is registered, and one bad entry registers nothing.
    for (const EFI_PEI_NOTIFY_DESCRIPTOR *n = list;; ++n) {
      if ((n->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) == 0 || !n->Guid || !n->Notify) {
        return f.finish(call, EFI_INVALID_PARAMETER);
      }
      ++count;
      if (isLast(n->Flags)) {
        break;
      }
    }
    /* Register the whole list first, then tell each new entry about the
       PPIs already there, as if they had been installed just now. */
    const std::size_t first = f.notifications_.size();
    // Only pointers are kept, so the caller's descriptors must outlive their registration.
    for (std::size_t k = 0; k < count; ++k) {
      f.notifications_.push_back(&list[k]);
    }
    // The count is taken before any callback runs. If 3 PPIs are present and a callback installs a
    // fourth, install() tells the registered entries about it through notifyInstalled(3, 4); going
    // on to index 3 here would tell the new ones twice.
    const std::size_t installed = f.database_.size();
    for (std::size_t k = first; k < first + count; ++k) {
      for (std::size_t i = 0; i < installed; ++i) {
        // Both vectors are indexed afresh on each pass, since a callback may make either of them
        // grow and move its storage.
        if (sameGuid(*f.notifications_[k]->Guid, *f.database_[i]->Guid)) {
          f.notify(f.notifications_[k], f.database_[i]);
        }
      }
    }
    return f.finish(call, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI GetBootMode(CONST EFI_PEI_SERVICES **s, EFI_BOOT_MODE *mode) {
    PeiFoundation &f = from(s);
    const std::size_t call = f.begin("GetBootMode");
    if (!mode) {
      return f.finish(call, EFI_INVALID_PARAMETER);
    }
    if (const auto warning = f.unwrittenWarning("GetBootMode")) {
      return f.finish(call, *warning);
    }
    // Only an error status holds the mode back. A warning set here still writes it, unlike one
    // from unwrittenWarnings, which returned above.
    const EFI_STATUS status = f.config_.getBootModeStatus;
    if (!EFI_ERROR(status)) {
      *mode = f.phit()->BootMode;
    }
    return f.finish(call, status);
  }

  static EFI_STATUS EFIAPI SetBootMode(CONST EFI_PEI_SERVICES **s, EFI_BOOT_MODE mode) {
    PeiFoundation &f = from(s);
    const std::size_t call = f.begin("SetBootMode");
    // The PHIT holds the only copy of the current mode, so GetBootMode, bootMode() and a module
    // that walks the HOB list all see the change.
    f.phit()->BootMode = mode;
    return f.finish(call, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI GetHobList(CONST EFI_PEI_SERVICES **s, VOID **hobList) {
    PeiFoundation &f = from(s);
    const std::size_t call = f.begin("GetHobList");
    if (!hobList) {
      return f.finish(call, EFI_INVALID_PARAMETER);
    }
    *hobList = f.phit();
    return f.finish(call, EFI_SUCCESS);
  }

  /* Appends the HOB where the end-of-list HOB was and moves that behind it. */
  static EFI_STATUS EFIAPI CreateHob(CONST EFI_PEI_SERVICES **s, UINT16 type, UINT16 length, VOID **hob) {
    PeiFoundation &f = from(s);
    const std::size_t call = f.begin("CreateHob");
    // Counted before the parameters are checked, so rejected calls also use up numbers that
    // hobFailures refers to.
    const unsigned n = ++f.hobCalls_;
    // Every exit goes through here, so each request is logged with its original length, not the
    // rounded one, and with its outcome.
    auto done = [&](VOID *created, EFI_STATUS status) {
      f.hobRequests_.push_back({type, length, created, status});
      return f.finish(call, status);
    };
    if (!hob) {
      return done(nullptr, EFI_INVALID_PARAMETER);
    }
    if (const auto warning = f.unwrittenWarning("CreateHob")) {
      return done(nullptr, *warning);
    }
    const std::size_t rounded = roundUp8(length);
    // HobLength has 16 bits and must hold the rounded size. 0xFFF8 is the largest length that
    // fits; 0xFFF9 rounds up to 0x10000, which would be stored as 0.
    if (length < sizeof(EFI_HOB_GENERIC_HEADER) || rounded > 0xFFFF) {
      return done(nullptr, EFI_INVALID_PARAMETER);
    }
    EFI_HOB_HANDOFF_INFO_TABLE *phit = f.phit();
    // Room for `rounded` bytes is enough, because the new HOB takes over the old end marker's 8
    // bytes and the marker only moves. The subtraction cannot wrap, as this check keeps the bottom
    // of free memory at or below its top.
    if (f.config_.hobFailures.fails(n) || rounded > phit->EfiFreeMemoryTop - phit->EfiFreeMemoryBottom) {
      *hob = f.scratch(length);
      // The failed call still hands out a pointer, to poisoned memory outside the HOB list, so
      // only the status tells the caller that no HOB was made.
      return done(*hob, EFI_OUT_OF_RESOURCES);
    }
    // The header overwrites the old end marker. With the list's end at offset 56, a length of 20
    // becomes 24: the HOB lies at 56, the new marker at 80, and free memory starts at 88 instead
    // of 64.
    auto *header = at<EFI_HOB_GENERIC_HEADER>(phit->EfiEndOfHobList);
    *header = {type, static_cast<UINT16>(rounded), 0};
    // The marker's place is worked out from the old EfiEndOfHobList, so this must come before the
    // PHIT is updated. The HOB's body is not cleared; fresh space still holds POISON there.
    auto *end = at<EFI_HOB_GENERIC_HEADER>(phit->EfiEndOfHobList + rounded);
    *end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
    // EfiEndOfHobList gives the address of the marker itself, which is where the next CreateHob
    // writes its header.
    phit->EfiEndOfHobList = addressOf(end);
    phit->EfiFreeMemoryBottom = addressOf(end + 1);
    *hob = header;
    return done(header, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI AllocatePool(CONST EFI_PEI_SERVICES **s, UINTN size, VOID **buffer) {
    PeiFoundation &f = from(s);
    const std::size_t call = f.begin("AllocatePool");
    const unsigned n = ++f.poolCalls_;
    if (!buffer) {
      return f.finish(call, EFI_INVALID_PARAMETER);
    }
    // This cannot wrap: an allocation succeeds only if its rounded size fits, so poolUsed_ stays
    // at or below poolBytes.
    const std::size_t available = f.config_.poolBytes - f.poolUsed_;
    // The plain size is compared first because a huge one wraps to 0 in roundUp8 and would seem to
    // fit. The rounded size matters near the end: with 100 bytes left, a request for 97 needs 104
    // and fails.
    if (f.config_.poolFailures.fails(n) || size > available || roundUp8(size) > available) {
      *buffer = f.scratch(size);
      f.allocations_.push_back({size, *buffer, EFI_OUT_OF_RESOURCES});
      return f.finish(call, EFI_OUT_OF_RESOURCES);
    }
    *buffer = reinterpret_cast<UINT8 *>(f.pool_.get()) + f.poolUsed_;
    // Advancing by the rounded size keeps the next buffer aligned to 8. A request for 0 bytes
    // succeeds and advances nothing, so the next allocation gets the same address. Nothing is ever
    // given back to the pool.
    f.poolUsed_ += roundUp8(size);
    f.allocations_.push_back({size, *buffer, EFI_SUCCESS});
    return f.finish(call, EFI_SUCCESS);
  }

  // memmove keeps the result right when the two ranges overlap.
  static VOID EFIAPI CopyMem(VOID *destination, VOID *source, UINTN length) {
    std::memmove(destination, source, length);
  }
  static VOID EFIAPI SetMem(VOID *buffer, UINTN size, UINT8 value) { std::memset(buffer, value, size); }

  /* ---- Not provided: PEI modules of this platform do without them ---- */
  static EFI_STATUS unsupported(CONST EFI_PEI_SERVICES **s, std::string_view name) {
    PeiFoundation &f = from(s);
    // begin() runs first, as its index is finish()'s argument, so even an unsupported call leaves
    // a record with its status.
    return f.finish(f.begin(name), EFI_UNSUPPORTED);
  }
  static EFI_STATUS EFIAPI FfsFindNextVolume(CONST EFI_PEI_SERVICES **s, UINTN, EFI_PEI_FV_HANDLE *) {
    return unsupported(s, "FfsFindNextVolume");
  }
  static EFI_STATUS EFIAPI FfsFindNextFile(CONST EFI_PEI_SERVICES **s, EFI_FV_FILETYPE,
                                           CONST EFI_PEI_FV_HANDLE, EFI_PEI_FILE_HANDLE *) {
    return unsupported(s, "FfsFindNextFile");
  }
  static EFI_STATUS EFIAPI FfsFindSectionData(CONST EFI_PEI_SERVICES **s, EFI_SECTION_TYPE,
                                              EFI_PEI_FILE_HANDLE, VOID **) {
    return unsupported(s, "FfsFindSectionData");
  }
  static EFI_STATUS EFIAPI InstallPeiMemory(CONST EFI_PEI_SERVICES **s, EFI_PHYSICAL_ADDRESS, UINT64) {
    return unsupported(s, "InstallPeiMemory");
  }
  static EFI_STATUS EFIAPI AllocatePages(CONST EFI_PEI_SERVICES **s, EFI_MEMORY_TYPE, UINTN,
                                         EFI_PHYSICAL_ADDRESS *) {
    return unsupported(s, "AllocatePages");
  }
  static EFI_STATUS EFIAPI ReportStatusCode(CONST EFI_PEI_SERVICES **s, EFI_STATUS_CODE_TYPE,
                                            EFI_STATUS_CODE_VALUE, UINT32, CONST EFI_GUID *,
                                            CONST EFI_STATUS_CODE_DATA *) {
    return unsupported(s, "ReportStatusCode");
  }
  static EFI_STATUS EFIAPI ResetSystem(CONST EFI_PEI_SERVICES **s) { return unsupported(s, "ResetSystem"); }
  static EFI_STATUS EFIAPI FfsFindFileByName(CONST EFI_GUID *, CONST EFI_PEI_FV_HANDLE,
                                             EFI_PEI_FILE_HANDLE *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI FfsGetFileInfo(CONST EFI_PEI_FILE_HANDLE, EFI_FV_FILE_INFO *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI FfsGetVolumeInfo(EFI_PEI_FV_HANDLE, EFI_FV_INFO *) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI RegisterForShadow(EFI_PEI_FILE_HANDLE) { return EFI_UNSUPPORTED; }
  static EFI_STATUS EFIAPI FindSectionData3(CONST EFI_PEI_SERVICES **s, EFI_SECTION_TYPE, UINTN,
                                            EFI_PEI_FILE_HANDLE, VOID **, UINT32 *) {
    return unsupported(s, "FindSectionData3");
  }
  static EFI_STATUS EFIAPI FfsGetFileInfo2(CONST EFI_PEI_FILE_HANDLE, EFI_FV_FILE_INFO2 *) {
    return EFI_UNSUPPORTED;
  }
  // Returns to its caller with nothing done; there is no status to say so and no services pointer
  // to record the call with.
  static VOID EFIAPI ResetSystem2(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID *) {}
  static EFI_STATUS EFIAPI FreePages(CONST EFI_PEI_SERVICES **s, EFI_PHYSICAL_ADDRESS, UINTN) {
    return unsupported(s, "FreePages");
  }

  /* ---- The read-only variable PPI ---- */
  static EFI_STATUS EFIAPI PeiGetVariable(EFI_PEI_SERVICES **s, CHAR16 *name, EFI_GUID *guid,
                                          UINT32 *attributes, UINTN *dataSize, VOID *data) {
    // The variable PPI declares its services pointer without const; the cast only fits it to
    // from().
    PeiFoundation &f = from(const_cast<CONST EFI_PEI_SERVICES **>(s));
    const std::size_t call = f.begin("PeiGetVariable");
    VariableRead read;
    if (name) {
      read.name = name;
    }
    if (guid) {
      read.guid = *guid;
    }
    // The size must be captured before getVariable() runs, which overwrites *dataSize with the
    // variable's real size.
    if (dataSize) {
      read.dataSizeIn = *dataSize;
    }
    read.attributesRequested = attributes != nullptr;
    const std::optional<EFI_STATUS> warning = f.unwrittenWarning("PeiGetVariable");
    // A configured warning replaces the read altogether: the size, data and attributes stay as the
    // caller left them.
    read.status = warning ? *warning : f.getVariable(name, guid, attributes, dataSize, data);
    f.variableReads_.push_back(read);
    return f.finish(call, read.status);
  }

  static EFI_STATUS EFIAPI PeiGetNextVariableName(EFI_PEI_SERVICES **s, UINTN *nameSize, CHAR16 *name,
                                                  EFI_GUID *guid) {
    PeiFoundation &f = from(const_cast<CONST EFI_PEI_SERVICES **>(s));
    const std::size_t call = f.begin("PeiGetNextVariableName");
    if (!nameSize || !name || !guid) {
      return f.finish(call, EFI_INVALID_PARAMETER);
    }
    /* An empty name starts the walk; otherwise name and GUID are the last
       variable returned. */
    const std::vector<Variable> &all = f.config_.variables.variables();
    // An empty name leaves this at 0, the first variable. The GUID must not be null even then,
    // though its value is not used.
    std::size_t next = 0;
    if (name[0] != 0) {
      // The walk keeps no state between calls, so the previous variable is looked up each time; a
      // name and GUID that match nothing are an invalid parameter, not the end of the walk.
      const Variable *previous = f.config_.variables.find(name, *guid);
      if (!previous) {
        return f.finish(call, EFI_INVALID_PARAMETER);
      }
      // The subtraction yields an index only because find() points into the same vector that `all`
      // refers to.
      next = static_cast<std::size_t>(previous - all.data()) + 1;
    }
    // This covers both the end of the walk and a store without variables.
    if (next == all.size()) {
      return f.finish(call, EFI_NOT_FOUND);
    }
    const Variable &variable = all[next];
    // The size is in bytes and includes the terminating null: a name of two characters needs 6.
    const UINTN needed = (variable.name.size() + 1) * sizeof(CHAR16);
    // Name and GUID are left alone here, so the caller can come back with a larger buffer holding
    // the same name and continue from the same place.
    if (*nameSize < needed) {
      *nameSize = needed;
      return f.finish(call, EFI_BUFFER_TOO_SMALL);
    }
    // `name` is input and output in one, so it is overwritten only after the lookup has used it.
    // c_str() supplies the terminator that `needed` counts.
    std::memcpy(name, variable.name.c_str(), needed);
    *guid = variable.guid;
    *nameSize = needed;
    return f.finish(call, EFI_SUCCESS);
  }
};

EFI_STATUS PeiFoundation::getVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                      UINTN *dataSize, VOID *data) const {
  // A configured error wins over every other check, even over null parameters.
  if (EFI_ERROR(config_.variableReadStatus)) {
    return config_.variableReadStatus;
  }
  if (!name || !guid || !dataSize) {
    return EFI_INVALID_PARAMETER;
  }
  const Variable *variable = config_.variables.find(name, *guid);
  if (!variable) {
    return EFI_NOT_FOUND;
  }
  // The size is checked before the data pointer, so the usual size query, with null data and a
  // size of 0, gets EFI_BUFFER_TOO_SMALL and the size needed.
  if (*dataSize < variable->data.size()) {
    *dataSize = variable->data.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  // Null data with a large enough size is refused, except for an empty variable, where there is
  // nothing to copy.
  if (!data && !variable->data.empty()) {
    return EFI_INVALID_PARAMETER;
  }
  std::ranges::copy(variable->data, static_cast<UINT8 *>(data));
  *dataSize = variable->data.size();
  if (attributes) {
    *attributes = variable->attributes;
  }
  // Errors have returned above, so this is success or a configured warning; the warning comes with
  // all the outputs written.
  return config_.variableReadStatus;
}

// The pool's size is read from config_, since the parameter has been moved from by then; config_
// must therefore be declared before pool_.
PeiFoundation::PeiFoundation(Config config)
    : config_(std::move(config)), pool_(poisoned(roundUp8(config_.poolBytes))) {
  using S = Services;
  table_.Hdr = {PEI_SERVICES_SIGNATURE, PEI_SERVICES_REVISION, sizeof(EFI_PEI_SERVICES), 0, 0};
  table_.InstallPpi = S::InstallPpi;
  table_.ReInstallPpi = S::ReInstallPpi;
  table_.LocatePpi = S::LocatePpi;
  table_.NotifyPpi = S::NotifyPpi;
  table_.GetBootMode = S::GetBootMode;
  table_.SetBootMode = S::SetBootMode;
  table_.GetHobList = S::GetHobList;
  table_.CreateHob = S::CreateHob;
  table_.FfsFindNextVolume = S::FfsFindNextVolume;
  table_.FfsFindNextFile = S::FfsFindNextFile;
  table_.FfsFindSectionData = S::FfsFindSectionData;
  table_.InstallPeiMemory = S::InstallPeiMemory;
  table_.AllocatePages = S::AllocatePages;
  table_.AllocatePool = S::AllocatePool;
  table_.CopyMem = S::CopyMem;
  table_.SetMem = S::SetMem;
  table_.ReportStatusCode = S::ReportStatusCode;
  table_.ResetSystem = S::ResetSystem;
  // These two stay null, so a module must not call through them.
  table_.CpuIo = nullptr;
  table_.PciCfg = nullptr;
  table_.FfsFindFileByName = S::FfsFindFileByName;
  table_.FfsGetFileInfo = S::FfsGetFileInfo;
  table_.FfsGetVolumeInfo = S::FfsGetVolumeInfo;
  table_.RegisterForShadow = S::RegisterForShadow;
  table_.FindSectionData3 = S::FindSectionData3;
  table_.FfsGetFileInfo2 = S::FfsGetFileInfo2;
  table_.ResetSystem2 = S::ResetSystem2;
  table_.FreePages = S::FreePages;
  // Ties the table to this object: services() hands out the address of the anchor's table pointer,
  // and from() gets back to the owner through it. The anchor holds the addresses of table_ and of
  // this object, so the foundation must stay where it was built.
  anchor_ = {&table_, this, ANCHOR_MAGIC};

  /* The HOB list: the PHIT, then the end-of-list HOB, then free space. */
  const std::size_t hobBytes =
      std::max(config_.hobBytes, sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER)) &
      ~std::size_t{7};
  // The size is at least that of the PHIT and the end marker, 56 + 8 = 64 bytes, even if the
  // configuration asks for 0. Other sizes are cut down to a multiple of 8, as poisoned() needs:
  // 100 becomes 96.
  hobSpace_ = poisoned(hobBytes);
  const EFI_PHYSICAL_ADDRESS base = addressOf(hobSpace_.get());
  auto *phit = at<EFI_HOB_HANDOFF_INFO_TABLE>(base);
  // The marker directly follows the PHIT, so free memory starts at base + 64 and ends at base +
  // hobBytes.
  auto *end = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(phit + 1);
  *phit = {{EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0},
           EFI_HOB_HANDOFF_TABLE_VERSION,
           config_.bootMode,
           base + hobBytes,
           base,
           base + hobBytes,
           addressOf(end + 1),
           addressOf(end)};
  *end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};

  variablePpi_ = {S::PeiGetVariable, S::PeiGetNextVariableName};
  // The terminate flag makes this single descriptor a complete list, which install() needs to end
  // its walk.
  variablePpiDescriptor_ = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                            &variablePpiGuid_, &variablePpi_};
  // This comes last because installing needs the finished descriptor, and through it the function
  // pointers.
  if (config_.installVariablePpi) {
    installVariablePpi();
  }
}

PeiFoundation::~PeiFoundation() = default;

CONST EFI_PEI_SERVICES **PeiFoundation::services() const {
  return const_cast<CONST EFI_PEI_SERVICES **>(&anchor_.table);
}

// The address of a member serves as the handle, so each foundation has its own.
EFI_PEI_FILE_HANDLE PeiFoundation::fileHandle() const {
  return const_cast<UINT8 *>(&fileHandle_);
}

PeiFoundation &PeiFoundation::from(CONST EFI_PEI_SERVICES **services) {
  // The cast works only while the table pointer is the Anchor's first member, because services()
  // returns that member's address.
  const auto *anchor = reinterpret_cast<const Anchor *>(services);
  // Without an owner there is no log to record the call in and no state to work on, so the process
  // ends here.
  if (!anchor || anchor->magic != ANCHOR_MAGIC) {
    std::fprintf(stderr, "PeiFoundation: a service was called with a foreign services pointer\n");
    std::abort();
  }
  return *anchor->owner;
}

EFI_STATUS PeiFoundation::dispatch(EFI_PEIM_ENTRY_POINT entry) {
  const EFI_STATUS status = entry(fileHandle(), services());
  /* Dispatch-type notifications run once the module has returned; what they
     install may make more of them due. */
  while (!dispatchDue_.empty()) {
    // The queue is moved out before the loop because a callback may add to dispatchDue_, which
    // would invalidate the iteration; the additions run in the next round. The clear() matters as
    // a moved-from vector has no specified contents.
    auto due = std::move(dispatchDue_);
    dispatchDue_.clear();
    for (const auto &[notification, ppi] : due) {
      // The queued descriptor is used even if ReInstallPpi has since replaced it; the replacement
      // has its own entry in the queue. The callback's status is dropped, and dispatch() returns
      // the module's own.
      notification->Notify(&anchor_.table, const_cast<EFI_PEI_NOTIFY_DESCRIPTOR *>(notification), ppi->Ppi);
    }
  }
  return status;
}

void PeiFoundation::installVariablePpi() {
  // Going past the table means no entry in calls_ or installations_ and no use of an
  // installFailures number, but registered notifications still run. Each call adds another
  // instance to the database.
  install(&variablePpiDescriptor_, false);
}

std::size_t PeiFoundation::begin(std::string_view service) {
  // The record is added when the service starts, so a call made from a callback comes after the
  // call that caused it. EFI_SUCCESS only fills the place until finish() sets the real status.
  calls_.push_back({service, EFI_SUCCESS});
  // An index is returned, not a reference, since nested calls may make calls_ grow and move before
  // finish() runs.
  return calls_.size() - 1;
}

EFI_STATUS PeiFoundation::finish(std::size_t call, EFI_STATUS status) {
  calls_[call].status = status;
  return status;
}

std::optional<EFI_STATUS> PeiFoundation::unwrittenWarning(std::string_view service) const {
  const auto found = config_.unwrittenWarnings.find(service);
  if (found == config_.unwrittenWarnings.end()) {
    return std::nullopt;
  }
  return found->second;
}

VOID *PeiFoundation::scratch(std::size_t size) {
  if (size > SCRATCH_LIMIT) {
    return nullptr;
  }
  // The block is kept in scratch_, so the pointer handed out stays valid as long as that entry
  // does; growth of the vector moves the owning pointers, not the blocks.
  scratch_.push_back(poisoned(roundUp8(size)));
  return scratch_.back().get();
}

/* Checks the whole list before any of it enters the database, so a bad
   descriptor installs nothing; callbacks run once all of it is visible. */
EFI_STATUS PeiFoundation::install(const EFI_PEI_PPI_DESCRIPTOR *list, bool logged) {
  if (!list) {
    return EFI_INVALID_PARAMETER;
  }
  std::size_t count = 0;
  // As in NotifyPpi, only the terminate flag ends the walk, so a list must carry it on its last
  // descriptor.
  for (const EFI_PEI_PPI_DESCRIPTOR *d = list;; ++d) {
    if (!isPpi(*d)) {
      return EFI_INVALID_PARAMETER;
    }
    ++count;
    if (isLast(d->Flags)) {
      break;
    }
  }
  const std::size_t first = database_.size();
  for (std::size_t i = 0; i < count; ++i) {
    // The database keeps pointers into the caller's list, so the list must stay in place after the
    // call.
    database_.push_back(&list[i]);
    if (logged) {
      // The log copies the GUID and the Ppi pointer, so these still show what was installed if the
      // descriptor is changed later.
      installations_.push_back({*list[i].Guid, &list[i], list[i].Ppi, false});
    }
  }
  notifyInstalled(first, first + count);
  return EFI_SUCCESS;
}

/* Runs the callbacks registered for the PPIs at [first, last) of the
   database. Entries registered by a callback meanwhile have already been
   told about these PPIs by NotifyPpi itself. */
void PeiFoundation::notifyInstalled(std::size_t first, std::size_t last) {
  // Both loops use indexes and bounds fixed beforehand: callbacks may append to either vector, and
  // what they append is handled by the nested call that added it.
  const std::size_t registered = notifications_.size();
  for (std::size_t i = first; i < last; ++i) {
    for (std::size_t k = 0; k < registered; ++k) {
      if (sameGuid(*notifications_[k]->Guid, *database_[i]->Guid)) {
        notify(notifications_[k], database_[i]);
      }
    }
  }
}

void PeiFoundation::notify(const EFI_PEI_NOTIFY_DESCRIPTOR *notification, const EFI_PEI_PPI_DESCRIPTOR *ppi) {
  // A callback-type entry runs at once, inside the service that caused it, and wins if both type
  // flags are set. Any other entry waits for the loop in dispatch(), so one queued outside a
  // dispatch stays until the next.
  if ((notification->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) != 0) {
    notification->Notify(&anchor_.table, const_cast<EFI_PEI_NOTIFY_DESCRIPTOR *>(notification), ppi->Ppi);
  } else {
    dispatchDue_.emplace_back(notification, ppi);
  }
}

EFI_HOB_HANDOFF_INFO_TABLE *PeiFoundation::phit() const {
  return reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(hobSpace_.get());
}

/* ---- Inspection ---- */

std::size_t PeiFoundation::callCount(std::string_view service) const {
  return static_cast<std::size_t>(
      std::ranges::count_if(calls_, [&](const ServiceCall &c) { return c.service == service; }));
}

const EFI_PEI_PPI_DESCRIPTOR *PeiFoundation::findPpi(const EFI_GUID &guid, UINTN instance) const {
  for (const EFI_PEI_PPI_DESCRIPTOR *d : database_) {
    // The decrement happens only on a GUID match, because && stops before it otherwise. For
    // instance 1, the first match lowers the count to 0 and the second is returned.
    if (sameGuid(*d->Guid, guid) && instance-- == 0) {
      return d;
    }
  }
  return nullptr;
}

const EFI_HOB_HANDOFF_INFO_TABLE *PeiFoundation::hobList() const {
  return phit();
}

std::vector<const EFI_HOB_GENERIC_HEADER *> PeiFoundation::hobs() const {
  std::vector<const EFI_HOB_GENERIC_HEADER *> list;
  // The walk starts at the PHIT, which is thus the first element, and stops before the end marker.
  // Each step adds HobLength, so it relies on every HOB keeping the non-zero, rounded length that
  // CreateHob stored.
  for (auto *h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(phit());
       h->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST; h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(
                                                       reinterpret_cast<const UINT8 *>(h) + h->HobLength)) {
    list.push_back(h);
  }
  return list;
}

const EFI_HOB_GUID_TYPE *PeiFoundation::findGuidHob(const EFI_GUID &name, UINTN instance) const {
  for (const EFI_HOB_GENERIC_HEADER *h : hobs()) {
    // The length is checked before the cast so that Name is read only from a HOB large enough to
    // hold it; CreateHob itself accepts any type with just the generic header.
    if (h->HobType == EFI_HOB_TYPE_GUID_EXTENSION && h->HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
      const auto *guidHob = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(h);
      // Instances count from 0 in list order, and only HOBs with this name use up a number.
      if (sameGuid(guidHob->Name, name) && instance-- == 0) {
        return guidHob;
      }
    }
  }
  return nullptr;
}

EFI_BOOT_MODE PeiFoundation::bootMode() const {
  return phit()->BootMode;
}

} // namespace sim
