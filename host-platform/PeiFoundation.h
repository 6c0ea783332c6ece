/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  A host PEI Foundation for running PEI modules in tests and tools: a PEI
  services table in the PI layout of PeiBase.h backed by a PPI database with
  callback notifications, a HOB list, a bounded pool heap, the boot mode and
  the read-only variable PPI over a VariableStore.

  Every instance is complete on its own: the services find their instance
  from the services pointer they are given, so any number of foundations can
  live in one process and a fresh one is a fresh boot. Each records what it
  was asked (service calls, installations, allocations, HOB requests,
  variable reads) and can be told to fail chosen calls.

  Memory handed out (pool and HOB bodies) starts as POISON bytes, so a test
  can tell which bytes a module wrote. A failed AllocatePool or CreateHob
  still hands back a poisoned scratch block of the size asked for: a module
  that uses the result without checking the status writes there, where the
  test sees it, instead of through a wild pointer.
**/
#pragma once

#include "PeiBase.h"
#include "VariableStore.h"

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

namespace sim {

/* Which calls of one service fail, counted from 1 over the life of the
   foundation. */
struct CallFailures {
  std::set<unsigned> calls; /* these calls fail */
  unsigned from = 0;        /* this call and every later one fail; 0: none */

  static CallFailures call(unsigned n) { return {{n}, 0}; }
  static CallFailures allFrom(unsigned n) { return {{}, n}; }
  bool fails(unsigned n) const { return calls.contains(n) || (from != 0 && n >= from); }
};

struct PeiConfig {
  EFI_BOOT_MODE bootMode = BOOT_WITH_FULL_CONFIGURATION;
  /* Returned by every GetBootMode; an error leaves the caller's mode unwritten. */
  EFI_STATUS getBootModeStatus = EFI_SUCCESS;

  VariableStore variables{};
  /* Whether the read-only variable PPI is in the database from the start. */
  bool installVariablePpi = true;
  /* An error fails every PeiGetVariable with it, before the store is looked
     at; a warning replaces EFI_SUCCESS after a read that succeeded. */
  EFI_STATUS variableReadStatus = EFI_SUCCESS;

  std::size_t poolBytes = 64 * 1024;
  CallFailures poolFailures{};      /* fail with EFI_OUT_OF_RESOURCES */
  std::size_t hobBytes = 64 * 1024; /* the whole HOB list, PHIT and end HOB included */
  CallFailures hobFailures{};       /* fail with EFI_OUT_OF_RESOURCES */
  /* InstallPpi calls that fail with EFI_OUT_OF_RESOURCES, as with a full
     database: nothing of the list is installed. */
  CallFailures installFailures{};

  /* Services that answer every call with the warning given here and leave
     their out-parameters as they were, by member name: "LocatePpi",
     "CreateHob", "GetBootMode", and the variable PPI's "PeiGetVariable"
     (neither the data nor its size written). A warning is no error, so a module that trusts the status
     alone goes on with whatever its variable held. */
  std::map<std::string_view, EFI_STATUS> unwrittenWarnings{};
};

/* One service called through the table, in call order. */
struct ServiceCall {
  std::string_view service; /* the member name: "InstallPpi", "PeiGetVariable" */
  EFI_STATUS status;
};

/* A PPI descriptor that entered the database through InstallPpi or ReInstallPpi. */
struct PpiInstallation {
  EFI_GUID guid;
  const EFI_PEI_PPI_DESCRIPTOR *descriptor;
  VOID *ppi;
  bool reinstalled;
};

struct Allocation {
  UINTN size;
  VOID *address; /* the heap block, or the scratch block of a failed call */
  EFI_STATUS status;
};

struct HobRequest {
  UINT16 type;
  UINT16 length; /* as asked, before rounding */
  VOID *hob;     /* the new HOB, or the scratch block of a failed call */
  EFI_STATUS status;
};

class PeiFoundation {
public:
  using Config = PeiConfig;
  static constexpr UINT8 POISON = 0xA5;

  explicit PeiFoundation(Config config = {});
  ~PeiFoundation();
  PeiFoundation(const PeiFoundation &) = delete;
  PeiFoundation &operator=(const PeiFoundation &) = delete;

  /* The pointer a module receives; callbacks get the same one, non-const. */
  CONST EFI_PEI_SERVICES **services() const;
  EFI_PEI_FILE_HANDLE fileHandle() const;

  /**
    Runs a PEI module entry with this table, then the dispatch-type
    notifications that became due since the last dispatch. Callback-type
    notifications run inside InstallPpi and NotifyPpi themselves.

    @retval  What the entry returned.
  **/
  EFI_STATUS dispatch(EFI_PEIM_ENTRY_POINT entry);

  /* Installs the read-only variable PPI now (for a foundation built without it). */
  void installVariablePpi();
  VariableStore &variables() { return config_.variables; }

  /* ---- Inspection ---- */
  const Config &config() const { return config_; }
  const std::vector<ServiceCall> &calls() const { return calls_; }
  std::size_t callCount(std::string_view service) const;

  /* InstallPpi and ReInstallPpi calls that succeeded, in order; the
     foundation's own variable PPI is not among them. */
  const std::vector<PpiInstallation> &installations() const { return installations_; }
  /* The database as LocatePpi sees it: nullptr when there is no such instance. */
  const EFI_PEI_PPI_DESCRIPTOR *findPpi(const EFI_GUID &guid, UINTN instance = 0) const;

  const EFI_HOB_HANDOFF_INFO_TABLE *hobList() const;
  /* Every HOB from the PHIT up to, not including, the end-of-list HOB. */
  std::vector<const EFI_HOB_GENERIC_HEADER *> hobs() const;
  const EFI_HOB_GUID_TYPE *findGuidHob(const EFI_GUID &name, UINTN instance = 0) const;
  const std::vector<HobRequest> &hobRequests() const { return hobRequests_; }

  const std::vector<Allocation> &allocations() const { return allocations_; }
  std::size_t poolUsed() const { return poolUsed_; }

  EFI_BOOT_MODE bootMode() const;
  const std::vector<VariableRead> &variableReads() const { return variableReads_; }

  static std::span<const UINT8> bytes(const VOID *address, std::size_t size) {
    return {static_cast<const UINT8 *>(address), size};
  }
  static std::span<const UINT8> bytes(const Allocation &a) { return bytes(a.address, a.size); }
  static std::span<const UINT8> bytes(const EFI_HOB_GENERIC_HEADER *hob) {
    return bytes(hob, hob->HobLength);
  }

private:
  struct Services;
  /* What the services pointer points into: the table pointer first, so the
     address of the pointer is the address of the anchor. */
  struct Anchor {
    EFI_PEI_SERVICES *table;
    PeiFoundation *owner;
    UINT64 magic;
  };

  static PeiFoundation &from(CONST EFI_PEI_SERVICES **services);
  std::size_t begin(std::string_view service);
  std::optional<EFI_STATUS> unwrittenWarning(std::string_view service) const;
  EFI_STATUS finish(std::size_t call, EFI_STATUS status);
  VOID *scratch(std::size_t size);
  EFI_STATUS install(const EFI_PEI_PPI_DESCRIPTOR *list, bool logged);
  void notifyInstalled(std::size_t first, std::size_t last);
  void notify(const EFI_PEI_NOTIFY_DESCRIPTOR *notify, const EFI_PEI_PPI_DESCRIPTOR *ppi);
  EFI_HOB_HANDOFF_INFO_TABLE *phit() const;
  EFI_STATUS getVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize,
                         VOID *data) const;

  Config config_;
  EFI_PEI_SERVICES table_{};
  Anchor anchor_{};
  EFI_PEI_READ_ONLY_VARIABLE_PPI variablePpi_{};
  EFI_GUID variablePpiGuid_ = EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID;
  EFI_PEI_PPI_DESCRIPTOR variablePpiDescriptor_{};
  UINT8 fileHandle_ = 0;

  std::vector<const EFI_PEI_PPI_DESCRIPTOR *> database_;
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR *> notifications_;
  std::vector<std::pair<const EFI_PEI_NOTIFY_DESCRIPTOR *, const EFI_PEI_PPI_DESCRIPTOR *>> dispatchDue_;

  std::unique_ptr<UINT64[]> pool_;
  std::size_t poolUsed_ = 0;
  std::unique_ptr<UINT64[]> hobSpace_;
  std::vector<std::unique_ptr<UINT64[]>> scratch_;

  std::vector<ServiceCall> calls_;
  std::vector<PpiInstallation> installations_;
  std::vector<Allocation> allocations_;
  std::vector<HobRequest> hobRequests_;
  std::vector<VariableRead> variableReads_;
  unsigned poolCalls_ = 0;
  unsigned hobCalls_ = 0;
  unsigned installCalls_ = 0;
};

} // namespace sim
