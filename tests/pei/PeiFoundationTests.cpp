/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The host PEI Foundation, driven the way a PEI module drives it: through the
  services table it is handed. The "module" here is a handful of functions
  that install PPIs, register notifications, create HOBs, allocate pool and
  read variables.
**/
#include "PeiFoundation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace sim {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;

EFI_GUID gAlphaGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB}};
// Differs from gAlphaGuid only in the last byte, 0xBC against 0xBB, so a comparison that stopped
// short of the full 16 bytes would mix the two up and fail the tests that expect one GUID and not
// the other.
EFI_GUID gBetaGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBC}};
EFI_GUID gVariablePpiGuid = EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID;
EFI_GUID gVendorGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};

// Short names for the descriptor flags, which are or-ed together. A list carries no count, so its
// final entry must include LAST; a single descriptor passed as a list is therefore PPI | LAST.
constexpr UINTN PPI = EFI_PEI_PPI_DESCRIPTOR_PPI;
constexpr UINTN LAST = EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
constexpr UINTN CALLBACK = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK;
constexpr UINTN DISPATCH = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH;

// True for an empty span as well: a HOB of 8 bytes is all header, and its empty body passes this
// check.
bool untouched(std::span<const UINT8> bytes) {
  return std::ranges::all_of(bytes, [](UINT8 b) { return b == PeiFoundation::POISON; });
}

/* ---- The test module's side: calls made as a PEI module makes them ---- */

VOID *locate(CONST EFI_PEI_SERVICES **ps, EFI_GUID &guid, UINTN instance = 0) {
  // Any status other than EFI_SUCCESS, a warning included, comes back as nullptr. The descriptor
  // output is passed as null because only the interface pointer is wanted.
  VOID *ppi = nullptr;
  return (*ps)->LocatePpi(ps, &guid, instance, nullptr, &ppi) == EFI_SUCCESS ? ppi : nullptr;
}

/* What a notification callback saw when it ran. */
struct Sighting {
  VOID *ppi;
  VOID *locatedThen; /* LocatePpi of the notified GUID inside the callback */
  bool hobThen;      /* whether the list held a GUID HOB named gBetaGuid */
};

/* A notify descriptor with the callback's log behind it, found again from
   the descriptor pointer the callback is handed. */
struct Watch {
  // Must stay the first member: record casts the descriptor pointer it receives back to the Watch
  // around it. For the same reason a Watch works only as a list of one, since a second descriptor
  // would have no log behind it.
  EFI_PEI_NOTIFY_DESCRIPTOR descriptor;
  // Not owned. The vector has to outlive each call that can still reach this Watch, which is why
  // tests that dispatch a lambda make both of them static.
  std::vector<Sighting> *log;
};

EFI_STATUS EFIAPI record(EFI_PEI_SERVICES **ps, EFI_PEI_NOTIFY_DESCRIPTOR *descriptor, VOID *ppi) {
  auto *watch = reinterpret_cast<Watch *>(descriptor);
  // The notify signature hands over a non-const table pointer while the services take a CONST one,
  // so the cast is needed before the callback can call back into the foundation.
  auto cps = const_cast<CONST EFI_PEI_SERVICES **>(ps);
  VOID *hobList = nullptr;
  (*cps)->GetHobList(cps, &hobList);
  bool hob = false;
  // Steps from HOB to HOB by HobLength, starting at the PHIT and stopping at the end HOB. The step
  // relies on the foundation keeping each length in line with where the next header lies.
  for (auto *h = static_cast<EFI_HOB_GENERIC_HEADER *>(hobList); h->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST;
       h = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(reinterpret_cast<UINT8 *>(h) + h->HobLength)) {
    // The type is tested first because only a GUID extension HOB has a Name to read; the `hob ||`
    // keeps an earlier match.
    hob = hob || (h->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
                  sameGuid(reinterpret_cast<EFI_HOB_GUID_TYPE *>(h)->Name, gBetaGuid));
  }
  // The lookup runs here, inside the callback, so locatedThen tells whether the database already
  // held the PPI at this moment. It asks for instance 0, which need not be the instance the
  // callback is about.
  watch->log->push_back({ppi, locate(cps, *descriptor->Guid), hob});
  return EFI_SUCCESS;
}

// Builds a one-entry notify list by adding LAST to the type. The GUID and the log are kept by
// address, and the foundation later calls back with the address of this descriptor, so the Watch
// must stay in place once it is registered.
Watch watchFor(EFI_GUID &guid, std::vector<Sighting> &log, UINTN type = CALLBACK) {
  return Watch{{type | LAST, &guid, record}, &log};
}

// If a matching PPI is already installed, a CALLBACK watch runs before this returns, so the log
// may have grown by the time the caller sees the status.
EFI_STATUS notifyOn(const PeiFoundation &pei, Watch &watch) {
  return (*pei.services())->NotifyPpi(pei.services(), &watch.descriptor);
}

EFI_STATUS install(const PeiFoundation &pei, const EFI_PEI_PPI_DESCRIPTOR *list) {
  return (*pei.services())->InstallPpi(pei.services(), list);
}

/* A GUID HOB named gBetaGuid with one data byte, as a module publishes one. */
EFI_STATUS publishHob(CONST EFI_PEI_SERVICES **ps, UINT8 data) {
  // Asks for 25 bytes, the 24 of EFI_HOB_GUID_TYPE and one of data, which CreateHob rounds up to a
  // 32-byte HOB.
  VOID *hob = nullptr;
  const EFI_STATUS status =
      (*ps)->CreateHob(ps, EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_GUID_TYPE) + 1, &hob);
  // On an error nothing is written through the pointer. InjectedFailureAndBadLengths depends on
  // this when it checks that the block handed out with the failure still holds only poison.
  if (!EFI_ERROR(status)) {
    auto *guidHob = static_cast<EFI_HOB_GUID_TYPE *>(hob);
    guidHob->Name = gBetaGuid;
    // The data byte lies directly behind the GUID HOB structure, where `guidHob + 1` points; the
    // tests read it back through the same expression.
    reinterpret_cast<UINT8 *>(guidHob + 1)[0] = data;
  }
  return status;
}

/* ---- The table ---- */

TEST(PeiServicesTable, HeaderAndUnprovidedServices) {
  PeiFoundation pei;
  CONST EFI_PEI_SERVICES **ps = pei.services();
  const EFI_PEI_SERVICES &t = **ps;
  EXPECT_EQ(t.Hdr.Signature, PEI_SERVICES_SIGNATURE);
  EXPECT_EQ(t.Hdr.Revision, PEI_SERVICES_REVISION);
  EXPECT_EQ(t.Hdr.HeaderSize, sizeof(EFI_PEI_SERVICES));
  // The two interface pointers are null, whereas the services below are real functions that answer
  // EFI_UNSUPPORTED, so a module may call them without crashing the test.
  EXPECT_EQ(t.CpuIo, nullptr);
  EXPECT_EQ(t.PciCfg, nullptr);

  EFI_PHYSICAL_ADDRESS memory = 0;
  VOID *out = nullptr;
  EXPECT_EQ(t.FfsFindNextVolume(ps, 0, &out), EFI_UNSUPPORTED);
  EXPECT_EQ(t.FfsFindNextFile(ps, 0, nullptr, &out), EFI_UNSUPPORTED);
  EXPECT_EQ(t.FfsFindSectionData(ps, 0, nullptr, &out), EFI_UNSUPPORTED);
  EXPECT_EQ(t.InstallPeiMemory(ps, 0, 0x1000), EFI_UNSUPPORTED);
  EXPECT_EQ(t.AllocatePages(ps, 0, 1, &memory), EFI_UNSUPPORTED);
  EXPECT_EQ(t.ReportStatusCode(ps, 0, 0, 0, nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(t.ResetSystem(ps), EFI_UNSUPPORTED);
  EXPECT_EQ(t.FfsFindFileByName(&gAlphaGuid, nullptr, &out), EFI_UNSUPPORTED);
  EXPECT_EQ(t.FfsGetFileInfo(nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(t.FfsGetVolumeInfo(nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(t.RegisterForShadow(nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(t.FindSectionData3(ps, 0, 0, nullptr, &out, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(t.FfsGetFileInfo2(nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(t.FreePages(ps, 0, 1), EFI_UNSUPPORTED);
  // Returns void, so there is no status to compare; the check is that the call comes back at all
  // and the test goes on.
  t.ResetSystem2(0, EFI_SUCCESS, 0, nullptr);

  /* The ones that are handed the services pointer show up in the log. */
  EXPECT_EQ(pei.calls().size(), 9u);
  // The nine are the seven calls from FfsFindNextVolume to ResetSystem, plus FindSectionData3 and
  // FreePages. The other six, such as RegisterForShadow, receive no services pointer that would
  // tell which foundation was called.
  EXPECT_THAT(pei.calls(), Each(::testing::Field(&ServiceCall::status, EFI_UNSUPPORTED)));
  EXPECT_EQ(pei.callCount("ResetSystem"), 1u);
}

/* The same module dispatched on two foundations in one process: each call
   lands in the foundation whose table the module was handed. */
TEST(PeiServicesTable, InstancesAreIndependent) {
  // Static because a lambda used as a plain function pointer cannot capture. The interface pointer
  // is just some non-null address; nothing reads through it.
  static EFI_PEI_PPI_DESCRIPTOR alpha = {PPI | LAST, &gAlphaGuid, &gAlphaGuid};
  // The statuses of AllocatePool and InstallPpi are dropped, so what dispatch returns is the
  // status of publishHob alone. On the second foundation the pool failure therefore doesn't stop
  // the PPI from being installed.
  const EFI_PEIM_ENTRY_POINT entry = [](EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **ps) -> EFI_STATUS {
    VOID *buffer = nullptr;
    (*ps)->AllocatePool(ps, 16, &buffer);
    (*ps)->InstallPpi(ps, &alpha);
    return publishHob(ps, 7);
  };
  PeiFoundation first;
  // Both failure counters number calls from 1, so the first AllocatePool and the first CreateHob
  // on this foundation fail, while the same calls on `first` succeed.
  PeiFoundation second{{.poolFailures = CallFailures::call(1), .hobFailures = CallFailures::call(1)}};
  EXPECT_EQ(first.dispatch(entry), EFI_SUCCESS);
  EXPECT_EQ(second.dispatch(entry), EFI_OUT_OF_RESOURCES);

  EXPECT_NE(first.services(), second.services());
  EXPECT_EQ(first.allocations().at(0).status, EFI_SUCCESS);
  EXPECT_EQ(second.allocations().at(0).status, EFI_OUT_OF_RESOURCES);
  EXPECT_NE(first.findGuidHob(gBetaGuid), nullptr);
  EXPECT_EQ(second.findGuidHob(gBetaGuid), nullptr);
  // Exactly one entry each, although a default foundation also provides the variable PPI: the log
  // holds what the module installed and not what the foundation set up itself.
  ASSERT_EQ(first.installations().size(), 1u);
  ASSERT_EQ(second.installations().size(), 1u);

  /* A third, fresh one has seen nothing of either boot. */
  PeiFoundation third;
  EXPECT_TRUE(third.calls().empty());
  EXPECT_EQ(third.findPpi(gAlphaGuid), nullptr);
  // A fresh list counts one HOB, the PHIT; hobs() leaves out the end HOB.
  EXPECT_EQ(third.hobs().size(), 1u);
}

TEST(PeiServicesTable, DispatchHandsTheEntryItsTableAndReturnsItsStatus) {
  PeiFoundation pei;
  // The lambda cannot capture, so it leaves what it was handed in statics for the checks after
  // dispatch.
  static CONST EFI_PEI_SERVICES **seenServices;
  static EFI_PEI_FILE_HANDLE seenHandle;
  const EFI_STATUS status = pei.dispatch([](EFI_PEI_FILE_HANDLE handle, CONST EFI_PEI_SERVICES **ps) {
    seenServices = ps;
    seenHandle = handle;
    // An error status, to show that dispatch passes the entry's result through unchanged and does
    // not turn it into a success or a failure of its own.
    return EFI_NOT_READY;
  });
  EXPECT_EQ(status, EFI_NOT_READY);
  EXPECT_EQ(seenServices, pei.services());
  EXPECT_EQ(seenHandle, pei.fileHandle());
}

/* ---- The PPI database ---- */

TEST(PpiDatabase, InstallsAListAndLocatesByGuidAndInstance) {
  // Without the built-in variable PPI the database holds only this list, and the lookup of
  // gVariablePpiGuid further down has to miss.
  PeiFoundation pei{{.installVariablePpi = false}};
  UINT32 a1 = 1, b = 2, a2 = 3;
  EFI_PEI_PPI_DESCRIPTOR list[] = {
      {PPI, &gAlphaGuid, &a1}, {PPI, &gBetaGuid, &b}, {PPI | LAST, &gAlphaGuid, &a2}};
  ASSERT_EQ(install(pei, list), EFI_SUCCESS);

  CONST EFI_PEI_SERVICES **ps = pei.services();
  EFI_PEI_PPI_DESCRIPTOR *descriptor = nullptr;
  VOID *ppi = nullptr;
  // Instances are counted per GUID: instance 1 of gAlphaGuid skips the gBetaGuid entry between the
  // two and lands on list[2], not list[1].
  ASSERT_EQ((*ps)->LocatePpi(ps, &gAlphaGuid, 1, &descriptor, &ppi), EFI_SUCCESS);
  EXPECT_EQ(descriptor, &list[2]);
  EXPECT_EQ(ppi, &a2);
  EXPECT_EQ(locate(ps, gAlphaGuid, 0), &a1);
  EXPECT_EQ(locate(ps, gBetaGuid, 0), &b);

  /* Past the last instance: EFI_NOT_FOUND, and the outputs are left alone. */
  descriptor = nullptr;
  // Seeded with a valid address that is not an alpha interface, so that either a null or a match
  // written on failure would show in the check below.
  ppi = &b;
  EXPECT_EQ((*ps)->LocatePpi(ps, &gAlphaGuid, 2, &descriptor, &ppi), EFI_NOT_FOUND);
  EXPECT_EQ(descriptor, nullptr);
  EXPECT_EQ(ppi, &b);
  EXPECT_EQ((*ps)->LocatePpi(ps, &gVariablePpiGuid, 0, nullptr, &ppi), EFI_NOT_FOUND);

  // One record per descriptor rather than one per InstallPpi call, in list order.
  ASSERT_EQ(pei.installations().size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(sameGuid(pei.installations()[i].guid, *list[i].Guid));
    EXPECT_EQ(pei.installations()[i].descriptor, &list[i]);
    EXPECT_EQ(pei.installations()[i].ppi, list[i].Ppi);
  }
}

/* The walk ends at the terminating descriptor: what lies behind it, here a
   descriptor that would be rejected, is never read. */
TEST(PpiDatabase, ListEndsAtTheTerminator) {
  PeiFoundation pei;
  UINT32 value = 0;
  // The second entry has no PPI flag and no terminator. Reading it would reject the whole list, so
  // success together with a single recorded installation shows the walk stopped in time.
  EFI_PEI_PPI_DESCRIPTOR list[] = {{PPI | LAST, &gAlphaGuid, &value}, {0, &gBetaGuid, &value}};
  EXPECT_EQ(install(pei, list), EFI_SUCCESS);
  EXPECT_EQ(pei.installations().size(), 1u);
}

TEST(PpiDatabase, RejectsBadListsWhole) {
  UINT32 value = 0;
  struct Case {
    const char *what;
    std::vector<EFI_PEI_PPI_DESCRIPTOR> list;
  };
  // In the last two cases a valid gAlphaGuid entry precedes the bad one. Finding no gAlphaGuid
  // afterwards shows that the list is checked to its end before any of it is stored.
  const Case cases[] = {
      {"first descriptor without the PPI flag", {{LAST, &gAlphaGuid, &value}}},
      {"notify flag in place of the PPI flag",
       {{PPI, &gAlphaGuid, &value}, {CALLBACK | LAST, &gBetaGuid, &value}}},
      {"no GUID", {{PPI, &gAlphaGuid, &value}, {PPI | LAST, nullptr, &value}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PeiFoundation pei;
    EXPECT_EQ(install(pei, c.list.data()), EFI_INVALID_PARAMETER);
    EXPECT_EQ(pei.findPpi(gAlphaGuid), nullptr);
    EXPECT_TRUE(pei.installations().empty());
  }
  PeiFoundation pei;
  EXPECT_EQ(install(pei, nullptr), EFI_INVALID_PARAMETER);
}

TEST(PpiDatabase, ReInstallReplacesTheDescriptorAndNotifies) {
  PeiFoundation pei;
  UINT32 oldValue = 0, newValue = 1;
  EFI_PEI_PPI_DESCRIPTOR oldPpi = {PPI | LAST, &gAlphaGuid, &oldValue};
  EFI_PEI_PPI_DESCRIPTOR newPpi = {PPI | LAST, &gAlphaGuid, &newValue};
  EFI_PEI_PPI_DESCRIPTOR notPpi = {LAST, &gAlphaGuid, &newValue};
  CONST EFI_PEI_SERVICES **ps = pei.services();
  ASSERT_EQ(install(pei, &oldPpi), EFI_SUCCESS);
  std::vector<Sighting> seen;
  Watch watch = watchFor(gAlphaGuid, seen);
  // gAlphaGuid is already installed, so this call itself adds the first sighting; the reinstall
  // below adds the second.
  ASSERT_EQ(notifyOn(pei, watch), EFI_SUCCESS);

  // Two refusals that must leave the database alone: a replacement without the PPI flag, then an
  // old descriptor that was not installed. The valid reinstall after them succeeds only if oldPpi
  // is still in place.
  EXPECT_EQ((*ps)->ReInstallPpi(ps, &oldPpi, &notPpi), EFI_INVALID_PARAMETER);
  EXPECT_EQ((*ps)->ReInstallPpi(ps, &newPpi, &oldPpi), EFI_NOT_FOUND);
  ASSERT_EQ((*ps)->ReInstallPpi(ps, &oldPpi, &newPpi), EFI_SUCCESS);
  EXPECT_EQ(locate(ps, gAlphaGuid, 0), &newValue);
  // No instance 1 exists, so the new descriptor took the place of the old one and was not added
  // beside it. For the same reason repeating the reinstall no longer finds oldPpi.
  EXPECT_EQ(locate(ps, gAlphaGuid, 1), nullptr);
  EXPECT_EQ((*ps)->ReInstallPpi(ps, &oldPpi, &newPpi), EFI_NOT_FOUND);

  /* Once at registration for the old PPI, once more inside the reinstall. */
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].ppi, &newValue);
  EXPECT_EQ(seen[1].locatedThen, &newValue);
  // The first installation and the successful reinstall; the three refused calls left no record.
  ASSERT_EQ(pei.installations().size(), 2u);
  EXPECT_TRUE(pei.installations()[1].reinstalled);
  EXPECT_EQ(pei.installations()[1].descriptor, &newPpi);
}

/* ---- Notifications ---- */

/* A callback runs inside the installation that satisfies it: it finds the
   PPI installed but nothing the installer did afterwards. */
TEST(Notifications, CallbackRunsInsideTheInstallation) {
  PeiFoundation pei;
  static std::vector<Sighting> seen;
  // The static log survives from one run of the test to the next in the same process, so it is
  // emptied before use.
  seen.clear();
  static UINT32 value = 0;
  static EFI_PEI_PPI_DESCRIPTOR alpha = {PPI | LAST, &gAlphaGuid, &value};
  static Watch watch = watchFor(gAlphaGuid, seen);
  const EFI_STATUS status = pei.dispatch([](EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **ps) {
    (*ps)->NotifyPpi(ps, &watch.descriptor);
    (*ps)->InstallPpi(ps, &alpha);
    return publishHob(ps, 1);
  });
  ASSERT_EQ(status, EFI_SUCCESS);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].ppi, &value);
  EXPECT_EQ(seen[0].locatedThen, &value);
  // The HOB is published after InstallPpi returns, so a callback that had been put off until the
  // end of the module would have seen it and set this to true.
  EXPECT_FALSE(seen[0].hobThen);
  EXPECT_NE(pei.findGuidHob(gBetaGuid), nullptr);
}

TEST(Notifications, RegisteringForAnInstalledPpiCallsBackAtOnce) {
  PeiFoundation pei;
  UINT32 first = 0, second = 0;
  EFI_PEI_PPI_DESCRIPTOR list[] = {{PPI, &gAlphaGuid, &first}, {PPI | LAST, &gAlphaGuid, &second}};
  ASSERT_EQ(install(pei, list), EFI_SUCCESS);
  // Published before the registration, so hobThen must be true here: the callbacks run during
  // NotifyPpi and see the list as it is at that time.
  ASSERT_EQ(publishHob(pei.services(), 0), EFI_SUCCESS);
  std::vector<Sighting> seen;
  Watch watch = watchFor(gAlphaGuid, seen);
  ASSERT_EQ(notifyOn(pei, watch), EFI_SUCCESS);
  // One call for each installed instance, in installation order, not one call for the GUID.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].ppi, &first);
  EXPECT_EQ(seen[1].ppi, &second);
  EXPECT_TRUE(seen[0].hobThen);
}

/* Each entry of a notify list answers its own GUID only. */
TEST(Notifications, ListEntriesAnswerTheirOwnGuid) {
  static std::vector<std::pair<const EFI_GUID *, VOID *>> calls;
  calls.clear();
  // Doesn't use record, because the second descriptor of a two-entry list has no Watch around it.
  // The Guid pointer in the descriptor is enough to tell which entry was called.
  const EFI_PEIM_NOTIFY_ENTRY_POINT note = [](EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *descriptor,
                                              VOID *ppi) -> EFI_STATUS {
    calls.emplace_back(descriptor->Guid, ppi);
    return EFI_SUCCESS;
  };
  PeiFoundation pei{{.installVariablePpi = false}};
  EFI_PEI_NOTIFY_DESCRIPTOR list[] = {{CALLBACK, &gAlphaGuid, note}, {CALLBACK | LAST, &gBetaGuid, note}};
  ASSERT_EQ((*pei.services())->NotifyPpi(pei.services(), list), EFI_SUCCESS);
  UINT32 a = 0, b = 0, v = 0;
  EFI_PEI_PPI_DESCRIPTOR ppis[] = {
      {PPI, &gBetaGuid, &b}, {PPI, &gVariablePpiGuid, &v}, {PPI | LAST, &gAlphaGuid, &a}};
  ASSERT_EQ(install(pei, ppis), EFI_SUCCESS);
  using Call = std::pair<const EFI_GUID *, VOID *>;
  // Three installations give two calls, since nobody registered for the variable PPI's GUID. The
  // order is that of the installed list, beta before alpha, although alpha was registered first.
  EXPECT_THAT(calls, ElementsAre(Call{&gBetaGuid, &b}, Call{&gAlphaGuid, &a}));
}

TEST(Notifications, RejectsBadNotifyListsWhole) {
  std::vector<Sighting> seen;
  struct Case {
    const char *what;
    std::vector<EFI_PEI_NOTIFY_DESCRIPTOR> list;
  };
  // The first list starts with a valid entry and fails on its second, so a partial registration
  // would be exposed when gAlphaGuid is installed below.
  const Case cases[] = {
      {"no notify type", {{CALLBACK, &gAlphaGuid, record}, {PPI | LAST, &gAlphaGuid, record}}},
      {"no callback", {{CALLBACK | LAST, &gAlphaGuid, nullptr}}},
      {"no GUID", {{CALLBACK | LAST, nullptr, record}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PeiFoundation pei;
    EXPECT_EQ((*pei.services())->NotifyPpi(pei.services(), c.list.data()), EFI_INVALID_PARAMETER);
    /* Nothing was registered: installing the PPI calls nobody (a call would
       reach `record` with no Watch behind the descriptor and crash). */
    UINT32 value = 0;
    EFI_PEI_PPI_DESCRIPTOR alpha = {PPI | LAST, &gAlphaGuid, &value};
    EXPECT_EQ(install(pei, &alpha), EFI_SUCCESS);
  }
  PeiFoundation pei;
  EXPECT_EQ((*pei.services())->NotifyPpi(pei.services(), nullptr), EFI_INVALID_PARAMETER);
}

/* A callback that installs a PPI and registers for it and for the PPI being
   notified: the nested installation notifies inside the callback, and each
   new registration is called once, at registration, not again by the
   installation that is still running. */
TEST(Notifications, CallbacksMayInstallAndRegister) {
  PeiFoundation pei;
  static std::vector<Sighting> betaSeen, lateAlphaSeen;
  betaSeen.clear();
  lateAlphaSeen.clear();
  static UINT32 betaValue = 0;
  static EFI_PEI_PPI_DESCRIPTOR beta = {PPI | LAST, &gBetaGuid, &betaValue};
  static Watch betaWatch = watchFor(gBetaGuid, betaSeen);
  static Watch lateAlphaWatch = watchFor(gAlphaGuid, lateAlphaSeen);
  static unsigned outerCalls = 0;
  static bool betaLocatedInOuter = false;
  outerCalls = 0;
  // Installing alpha runs this callback. Beta goes in while nobody watches it, so betaWatch is
  // called when it registers; alpha is already in the database, so lateAlphaWatch is called on
  // registration too. Each log thus ends with one entry.
  EFI_PEI_NOTIFY_DESCRIPTOR outer = {
      CALLBACK | LAST, &gAlphaGuid,
      [](EFI_PEI_SERVICES **ps, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) -> EFI_STATUS {
        auto cps = const_cast<CONST EFI_PEI_SERVICES **>(ps);
        ++outerCalls;
        (*cps)->InstallPpi(cps, &beta);
        (*cps)->NotifyPpi(cps, &betaWatch.descriptor);
        (*cps)->NotifyPpi(cps, &lateAlphaWatch.descriptor);
        betaLocatedInOuter = locate(cps, gBetaGuid) != nullptr;
        return EFI_SUCCESS;
      }};
  ASSERT_EQ((*pei.services())->NotifyPpi(pei.services(), &outer), EFI_SUCCESS);
  UINT32 alphaValue = 0;
  EFI_PEI_PPI_DESCRIPTOR alpha = {PPI | LAST, &gAlphaGuid, &alphaValue};
  ASSERT_EQ(install(pei, &alpha), EFI_SUCCESS);
  // Installing beta inside the callback must not start the alpha notification over, so the outer
  // callback runs once.
  EXPECT_EQ(outerCalls, 1u);
  EXPECT_TRUE(betaLocatedInOuter);
  ASSERT_EQ(betaSeen.size(), 1u);
  EXPECT_EQ(betaSeen[0].ppi, &betaValue);
  ASSERT_EQ(lateAlphaSeen.size(), 1u);
  EXPECT_EQ(lateAlphaSeen[0].ppi, &alphaValue);
  ASSERT_EQ(pei.installations().size(), 2u);
  // Alpha comes first although its InstallPpi call finishes last: an installation is recorded
  // before its callbacks run, and beta is installed from one of them.
  EXPECT_EQ(pei.installations()[0].descriptor, &alpha);
  EXPECT_EQ(pei.installations()[1].descriptor, &beta);
}

TEST(Notifications, DispatchNotifyRunsAfterTheModuleReturns) {
  PeiFoundation pei;
  static std::vector<Sighting> seen;
  seen.clear();
  static UINT32 value = 0;
  static EFI_PEI_PPI_DESCRIPTOR alpha = {PPI | LAST, &gAlphaGuid, &value};
  static Watch watch = watchFor(gAlphaGuid, seen, DISPATCH);
  // Starts at a value the log size cannot have here, so the 0 checked below proves that the lambda
  // ran and stored it.
  static std::size_t seenBeforeReturn = 99;
  pei.dispatch([](EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **ps) {
    (*ps)->NotifyPpi(ps, &watch.descriptor);
    (*ps)->InstallPpi(ps, &alpha);
    publishHob(ps, 0);
    seenBeforeReturn = seen.size();
    return EFI_SUCCESS;
  });
  EXPECT_EQ(seenBeforeReturn, 0u);
  ASSERT_EQ(seen.size(), 1u);
  // True because the callback waited for the module to return, by which time the HOB existed. The
  // CALLBACK test above has the same order of calls and expects false.
  EXPECT_TRUE(seen[0].hobThen);
}

/* ---- HOBs ---- */

TEST(HobList, StartsWithThePhitAndTheEnd) {
  PeiFoundation pei{{.bootMode = BOOT_ON_S3_RESUME}};
  VOID *list = nullptr;
  ASSERT_EQ((*pei.services())->GetHobList(pei.services(), &list), EFI_SUCCESS);
  const auto *phit = static_cast<const EFI_HOB_HANDOFF_INFO_TABLE *>(list);
  EXPECT_EQ(phit, pei.hobList());
  EXPECT_EQ(phit->Header.HobType, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(phit->Header.HobLength, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  EXPECT_EQ(phit->Header.Reserved, 0u);
  EXPECT_EQ(phit->Version, EFI_HOB_HANDOFF_TABLE_VERSION);
  EXPECT_EQ(phit->BootMode, BOOT_ON_S3_RESUME);
  const auto base = reinterpret_cast<UINTN>(phit);
  // The list starts at the bottom of its memory with the 56-byte PHIT. The 8-byte end HOB follows
  // at offset 56, and free memory begins at offset 64.
  EXPECT_EQ(phit->EfiMemoryBottom, base);
  EXPECT_EQ(phit->EfiEndOfHobList, base + sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  EXPECT_EQ(phit->EfiFreeMemoryBottom, phit->EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER));
  const auto *end = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(phit->EfiEndOfHobList);
  EXPECT_EQ(end->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  EXPECT_EQ(end->HobLength, sizeof(EFI_HOB_GENERIC_HEADER));
  EXPECT_EQ(pei.hobs().size(), 1u);
}

TEST(HobList, CreateHobAppendsARoundedHobAndMovesTheEnd) {
  struct Case {
    UINT16 length;
    UINT16 hobLength;
  };
  // Lengths are rounded up to a multiple of 8: 26 becomes 32 and 33 becomes 40, while 8 and 32
  // stay. 0xFFF8 is the largest multiple of 8 that the 16-bit HobLength can hold.
  for (const Case c : {Case{8, 8}, Case{26, 32}, Case{32, 32}, Case{33, 40}, Case{0xFFF8, 0xFFF8}}) {
    SCOPED_TRACE(c.length);
    PeiFoundation pei{{.hobBytes = 128 * 1024}};
    CONST EFI_PEI_SERVICES **ps = pei.services();
    const EFI_PHYSICAL_ADDRESS oldEnd = pei.hobList()->EfiEndOfHobList;
    VOID *hob = nullptr;
    ASSERT_EQ((*ps)->CreateHob(ps, EFI_HOB_TYPE_GUID_EXTENSION, c.length, &hob), EFI_SUCCESS);
    // The new HOB takes over the address of the old end HOB, and a new end HOB is written behind
    // it. A pointer to the old end therefore points at the new HOB after the call.
    EXPECT_EQ(reinterpret_cast<UINTN>(hob), oldEnd);
    const auto *header = static_cast<const EFI_HOB_GENERIC_HEADER *>(hob);
    EXPECT_EQ(header->HobType, EFI_HOB_TYPE_GUID_EXTENSION);
    EXPECT_EQ(header->HobLength, c.hobLength);
    EXPECT_EQ(header->Reserved, 0u);
    /* The body is the caller's to fill; nothing was written into it. */
    EXPECT_TRUE(untouched(PeiFoundation::bytes(header).subspan(sizeof(*header))));

    const auto *phit = pei.hobList();
    EXPECT_EQ(phit->EfiEndOfHobList, oldEnd + c.hobLength);
    EXPECT_EQ(phit->EfiFreeMemoryBottom, phit->EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER));
    EXPECT_EQ(reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(phit->EfiEndOfHobList)->HobType,
              EFI_HOB_TYPE_END_OF_HOB_LIST);
    EXPECT_THAT(pei.hobs(), ElementsAre(reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(phit), header));
  }
}

TEST(HobList, FindsGuidHobsByNameAndInstance) {
  PeiFoundation pei;
  ASSERT_EQ(publishHob(pei.services(), 0x11), EFI_SUCCESS);
  ASSERT_EQ(publishHob(pei.services(), 0x22), EFI_SUCCESS);
  // Instances start at 0 in order of creation, so 1 is the HOB that holds 0x22.
  const EFI_HOB_GUID_TYPE *second = pei.findGuidHob(gBetaGuid, 1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(reinterpret_cast<const UINT8 *>(second + 1)[0], 0x22);
  EXPECT_EQ(pei.findGuidHob(gBetaGuid, 2), nullptr);
  EXPECT_EQ(pei.findGuidHob(gAlphaGuid), nullptr);
  EXPECT_EQ(pei.hobs().size(), 3u);
}

/* Room for the PHIT, the end HOB and exactly one 32-byte HOB. */
TEST(HobList, RunsOutOfSpace) {
  // 56 + 8 + 32 = 96 bytes. The 26-byte request below is rounded to 32 and uses up the last of
  // them.
  constexpr std::size_t room = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER) + 32;
  PeiFoundation pei{{.hobBytes = room}};
  CONST EFI_PEI_SERVICES **ps = pei.services();
  VOID *hob = nullptr;
  ASSERT_EQ((*ps)->CreateHob(ps, EFI_HOB_TYPE_GUID_EXTENSION, 26, &hob), EFI_SUCCESS);
  // A copy of the PHIT, not a pointer to it, so the values from before the failing call are still
  // there to compare with.
  const auto before = *pei.hobList();
  // Even the smallest HOB, a bare header, no longer fits, and the refusal must move neither the
  // end of the list nor the free memory mark.
  EXPECT_EQ((*ps)->CreateHob(ps, EFI_HOB_TYPE_GUID_EXTENSION, 8, &hob), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(pei.hobList()->EfiEndOfHobList, before.EfiEndOfHobList);
  EXPECT_EQ(pei.hobList()->EfiFreeMemoryBottom, before.EfiFreeMemoryBottom);
  EXPECT_EQ(pei.hobs().size(), 2u);
  EXPECT_EQ(pei.hobList()->EfiFreeMemoryBottom, pei.hobList()->EfiFreeMemoryTop);
}

TEST(HobList, InjectedFailureAndBadLengths) {
  PeiFoundation pei{{.hobFailures = CallFailures::call(2)}};
  CONST EFI_PEI_SERVICES **ps = pei.services();
  EXPECT_EQ(publishHob(ps, 1), EFI_SUCCESS);
  EXPECT_EQ(publishHob(ps, 2), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(publishHob(ps, 3), EFI_SUCCESS);
  VOID *hob = nullptr;
  // 7 bytes cannot hold the 8-byte generic header, and 0xFFF9 would round up to 0x10000, which
  // doesn't fit in HobLength.
  EXPECT_EQ((*ps)->CreateHob(ps, EFI_HOB_TYPE_GUID_EXTENSION, 7, &hob), EFI_INVALID_PARAMETER);
  EXPECT_EQ((*ps)->CreateHob(ps, EFI_HOB_TYPE_GUID_EXTENSION, 0xFFF9, &hob), EFI_INVALID_PARAMETER);

  // Instance 1 is the HOB with data 3: the failed request for data 2 left no gap and no entry in
  // the list.
  EXPECT_EQ(reinterpret_cast<const UINT8 *>(pei.findGuidHob(gBetaGuid, 1) + 1)[0], 3);
  EXPECT_EQ(pei.findGuidHob(gBetaGuid, 2), nullptr);
  // Each request is recorded, refused ones included: three from publishHob and the two with bad
  // lengths.
  ASSERT_EQ(pei.hobRequests().size(), 5u);
  const HobRequest &failed = pei.hobRequests()[1];
  EXPECT_EQ(failed.status, EFI_OUT_OF_RESOURCES);
  // The record keeps the length as asked for, 25, not the rounded 32.
  EXPECT_EQ(failed.length, sizeof(EFI_HOB_GUID_TYPE) + 1);
  /* publishHob checks the status, so the scratch block stayed as handed out. */
  EXPECT_TRUE(untouched(PeiFoundation::bytes(failed.hob, failed.length)));
}

/* ---- Pool ---- */

TEST(Pool, AllocatesAlignedPoisonedBlocksAndRecordsThem) {
  PeiFoundation pei;
  CONST EFI_PEI_SERVICES **ps = pei.services();
  std::array<VOID *, 3> blocks{};
  // Blocks are rounded up to 8 bytes: 28 takes 32, 1 takes 8 and 12 takes 16. That gives the
  // distances of 32 and 8 checked below and the total of 56.
  const std::array<UINTN, 3> sizes = {28, 1, 12};
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    ASSERT_EQ((*ps)->AllocatePool(ps, sizes[i], &blocks[i]), EFI_SUCCESS);
    EXPECT_EQ(reinterpret_cast<UINTN>(blocks[i]) % 8, 0u);
  }
  EXPECT_EQ(static_cast<UINT8 *>(blocks[1]) - static_cast<UINT8 *>(blocks[0]), 32);
  EXPECT_EQ(static_cast<UINT8 *>(blocks[2]) - static_cast<UINT8 *>(blocks[1]), 8);
  EXPECT_EQ(pei.poolUsed(), 56u);

  (*ps)->SetMem(blocks[0], sizes[0], 0);
  ASSERT_EQ(pei.allocations().size(), 3u);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(pei.allocations()[i].address, blocks[i]);
    EXPECT_EQ(pei.allocations()[i].size, sizes[i]);
  }
  EXPECT_THAT(PeiFoundation::bytes(pei.allocations()[0]), Each(0));
  EXPECT_TRUE(untouched(PeiFoundation::bytes(pei.allocations()[2])));

  /* CopyMem copies, also between overlapping ranges. */
  UINT8 data[6] = {1, 2, 3, 4, 5, 6};
  (*ps)->CopyMem(blocks[2], data, sizeof(data));
  (*ps)->CopyMem(static_cast<UINT8 *>(blocks[2]) + 1, blocks[2], 4);
  // Copying four bytes one place up must give 1 1 2 3 4. A plain forward byte loop would read
  // bytes it had just written and give 1 1 1 1 1.
  EXPECT_THAT(PeiFoundation::bytes(blocks[2], 6), ElementsAre(1, 1, 2, 3, 4, 6));
}

TEST(Pool, IsBounded) {
  PeiFoundation pei{{.poolBytes = 64}};
  CONST EFI_PEI_SERVICES **ps = pei.services();
  VOID *block = nullptr;
  EXPECT_EQ((*ps)->AllocatePool(ps, 28, &block), EFI_SUCCESS);
  EXPECT_EQ((*ps)->AllocatePool(ps, 24, &block), EFI_SUCCESS);
  // 32 and 24 bytes are in use, which leaves 8. A request for 9 is rounded to 16 and refused
  // without using anything up, so the next one for 8 still fits exactly.
  EXPECT_EQ((*ps)->AllocatePool(ps, 9, &block), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ((*ps)->AllocatePool(ps, 8, &block), EFI_SUCCESS);
  EXPECT_EQ((*ps)->AllocatePool(ps, 1, &block), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(pei.poolUsed(), 64u);
}

TEST(Pool, InjectedFailures) {
  struct Case {
    const char *what;
    CallFailures failures;
    // Expected status of calls 1 to 4, in order; the index i stands for call i + 1.
    std::array<EFI_STATUS, 4> expected;
  };
  const EFI_STATUS ok = EFI_SUCCESS, oom = EFI_OUT_OF_RESOURCES;
  const Case cases[] = {
      {"call 2", CallFailures::call(2), {ok, oom, ok, ok}},
      {"calls 1 and 3", {{1, 3}, 0}, {oom, ok, oom, ok}},
      {"from call 3", CallFailures::allFrom(3), {ok, ok, oom, oom}},
      {"none", {}, {ok, ok, ok, ok}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PeiFoundation pei{{.poolFailures = c.failures}};
    CONST EFI_PEI_SERVICES **ps = pei.services();
    std::size_t succeeded = 0;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      VOID *block = nullptr;
      EXPECT_EQ((*ps)->AllocatePool(ps, 16, &block), c.expected[i]);
      const Allocation &a = pei.allocations().at(i);
      EXPECT_EQ(a.status, c.expected[i]);
      // The block is recorded and handed out even with EFI_OUT_OF_RESOURCES, so a caller that
      // ignores the status writes into memory the test can inspect.
      EXPECT_EQ(a.address, block);
      /* Failed or not, the caller gets a block of the size asked for. */
      ASSERT_NE(block, nullptr);
      EXPECT_TRUE(untouched(PeiFoundation::bytes(a)));
      succeeded += c.expected[i] == ok;
    }
    // Only successful calls draw on the pool. With calls 1 and 3 failing, two blocks of 16 make
    // 32; the blocks that come with a failure are not counted.
    EXPECT_EQ(pei.poolUsed(), 16 * succeeded);
  }
}

/* ---- Boot mode ---- */

TEST(BootMode, GetSetAndInjectedStatus) {
  PeiFoundation pei{{.bootMode = BOOT_ON_S3_RESUME}};
  CONST EFI_PEI_SERVICES **ps = pei.services();
  EFI_BOOT_MODE mode = 0;
  ASSERT_EQ((*ps)->GetBootMode(ps, &mode), EFI_SUCCESS);
  EXPECT_EQ(mode, BOOT_ON_S3_RESUME);
  ASSERT_EQ((*ps)->SetBootMode(ps, BOOT_IN_RECOVERY_MODE), EFI_SUCCESS);
  ASSERT_EQ((*ps)->GetBootMode(ps, &mode), EFI_SUCCESS);
  EXPECT_EQ(mode, BOOT_IN_RECOVERY_MODE);
  // SetBootMode changes the PHIT itself, so code that reads the HOB list and code that calls
  // GetBootMode agree.
  EXPECT_EQ(pei.hobList()->BootMode, BOOT_IN_RECOVERY_MODE);

  PeiFoundation failing{{.bootMode = BOOT_ON_S3_RESUME, .getBootModeStatus = EFI_DEVICE_ERROR}};
  // A value unlike the configured mode, so it shows whether the service wrote. The injected error
  // leaves it alone; the injected warning below still stores the mode.
  mode = 0x77;
  EXPECT_EQ((*failing.services())->GetBootMode(failing.services(), &mode), EFI_DEVICE_ERROR);
  EXPECT_EQ(mode, 0x77u);

  PeiFoundation warning{{.bootMode = BOOT_ON_S3_RESUME, .getBootModeStatus = EFI_WARN_WRITE_FAILURE}};
  EXPECT_EQ((*warning.services())->GetBootMode(warning.services(), &mode), EFI_WARN_WRITE_FAILURE);
  EXPECT_EQ(mode, BOOT_ON_S3_RESUME);
}

/* A service told to answer with a warning and nothing else leaves its
   out-parameter as it was and does its work for nobody: no HOB is added. */
TEST(UnwrittenWarnings, LeaveTheOutParameterAsItWas) {
  PeiFoundation pei{{.bootMode = BOOT_ON_S3_RESUME,
                     .unwrittenWarnings = {{"LocatePpi", EFI_WARN_UNKNOWN_GLYPH},
                                           {"CreateHob", EFI_WARN_DELETE_FAILURE},
                                           {"GetBootMode", EFI_WARN_WRITE_FAILURE}}}};
  CONST EFI_PEI_SERVICES **ps = pei.services();
  const EFI_GUID variablePpi = EFI_PEI_READ_ONLY_VARIABLE_PPI_GUID;
  // The PPI really is in the database, so the null effect of LocatePpi below comes from the
  // configured warning and not from a failed search.
  ASSERT_NE(pei.findPpi(variablePpi), nullptr);
  // The address of pei serves as a marker that no service would hand out, so an unchanged pointer
  // proves nothing was written.
  VOID *ppi = &pei;
  EXPECT_EQ((*ps)->LocatePpi(ps, &variablePpi, 0, nullptr, &ppi), EFI_WARN_UNKNOWN_GLYPH);
  EXPECT_EQ(ppi, &pei);
  VOID *hob = &pei;
  const std::size_t hobsBefore = pei.hobs().size();
  EXPECT_EQ((*ps)->CreateHob(ps, EFI_HOB_TYPE_GUID_EXTENSION, 26, &hob), EFI_WARN_DELETE_FAILURE);
  EXPECT_EQ(hob, &pei);
  EXPECT_EQ(pei.hobs().size(), hobsBefore);
  EFI_BOOT_MODE mode = 0x77;
  EXPECT_EQ((*ps)->GetBootMode(ps, &mode), EFI_WARN_WRITE_FAILURE);
  EXPECT_EQ(mode, 0x77u);
}

/* ---- The read-only variable PPI ---- */

std::vector<UINT8> sequence(std::size_t size) {
  std::vector<UINT8> data(size);
  for (std::size_t i = 0; i < size; ++i) {
    // Neighbouring bytes differ by 7 modulo 256 (1, 8, 15 and so on), so a copy that starts one
    // byte off doesn't compare equal.
    data[i] = static_cast<UINT8>(i * 7 + 1);
  }
  return data;
}

PeiConfig withSetup(std::size_t size) {
  PeiConfig config;
  config.variables.set(u"Setup", gVendorGuid, sequence(size), 0x7);
  return config;
}

EFI_PEI_READ_ONLY_VARIABLE_PPI *variablePpi(const PeiFoundation &pei) {
  // Looked up anew on each call and null when the PPI is absent, so getVariable may only be used
  // on a foundation that has it installed.
  return static_cast<EFI_PEI_READ_ONLY_VARIABLE_PPI *>(locate(pei.services(), gVariablePpiGuid));
}

EFI_STATUS getVariable(const PeiFoundation &pei, const char16_t *name, EFI_GUID &guid, UINTN &size,
                       VOID *data, UINT32 *attributes = nullptr) {
  // The PPI takes a non-const name, so it gets a private, terminated copy in place of the literal.
  std::u16string copy = name;
  return variablePpi(pei)->PeiGetVariable(const_cast<EFI_PEI_SERVICES **>(pei.services()), copy.data(), &guid,
                                          attributes, &size, data);
}

TEST(VariablePpi, InstalledOnlyWhenConfigured) {
  PeiFoundation with;
  EXPECT_NE(variablePpi(with), nullptr);

  PeiFoundation without{{.installVariablePpi = false}};
  EXPECT_EQ(variablePpi(without), nullptr);
  std::vector<Sighting> seen;
  Watch watch = watchFor(gVariablePpiGuid, seen);
  // The PPI is absent at this point, so registering calls nobody. The single sighting checked
  // below comes from installVariablePpi, which notifies like any other installation.
  ASSERT_EQ(notifyOn(without, watch), EFI_SUCCESS);
  without.installVariablePpi();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].ppi, variablePpi(without));
}

TEST(VariablePpi, Reads) {
  constexpr std::size_t stored = 1110;
  struct Case {
    const char *what;
    const char16_t *name;
    EFI_GUID *guid;
    UINTN sizeIn;
    EFI_STATUS status;
    UINTN sizeOut;
    std::size_t copied;
  };
  // A buffer one byte short gets the size needed and no data at all. "Setu" checks that a prefix
  // of a name doesn't match. When nothing is found, the size stays as passed in.
  const Case cases[] = {
      {"exact size", u"Setup", &gVendorGuid, stored, EFI_SUCCESS, stored, stored},
      {"larger buffer", u"Setup", &gVendorGuid, stored + 40, EFI_SUCCESS, stored, stored},
      {"one byte short", u"Setup", &gVendorGuid, stored - 1, EFI_BUFFER_TOO_SMALL, stored, 0},
      {"absent name", u"Setu", &gVendorGuid, stored, EFI_NOT_FOUND, stored, 0},
      {"other vendor", u"Setup", &gAlphaGuid, stored, EFI_NOT_FOUND, stored, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PeiFoundation pei{withSetup(stored)};
    // 1174 bytes, more than the largest size passed in (1150), so a write past the stated size
    // still lands in the buffer and shows up as missing poison.
    std::vector<UINT8> buffer(stored + 64, PeiFoundation::POISON);
    UINTN size = c.sizeIn;
    UINT32 attributes = 0;
    EXPECT_EQ(getVariable(pei, c.name, *c.guid, size, buffer.data(), &attributes), c.status);
    EXPECT_EQ(size, c.sizeOut);
    const std::vector<UINT8> data = sequence(stored);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + static_cast<long>(c.copied), data.begin()));
    EXPECT_TRUE(untouched(std::span(buffer).subspan(c.copied)));
    // Attributes are filled in on success only; a buffer that is too small leaves the 0 set above.
    EXPECT_EQ(attributes, c.status == EFI_SUCCESS ? 0x7u : 0u);

    ASSERT_EQ(pei.variableReads().size(), 1u);
    const VariableRead &read = pei.variableReads()[0];
    EXPECT_EQ(read.name, c.name);
    EXPECT_TRUE(sameGuid(*read.guid, *c.guid));
    EXPECT_EQ(read.dataSizeIn, c.sizeIn);
    EXPECT_TRUE(read.attributesRequested);
    EXPECT_EQ(read.status, c.status);
  }
}

TEST(VariablePpi, InjectedReadStatus) {
  PeiConfig failing = withSetup(16);
  failing.variableReadStatus = EFI_DEVICE_ERROR;
  PeiFoundation pei{failing};
  std::vector<UINT8> buffer(16, PeiFoundation::POISON);
  UINTN size = buffer.size();
  EXPECT_EQ(getVariable(pei, u"Setup", gVendorGuid, size, buffer.data()), EFI_DEVICE_ERROR);
  // The error comes back before anything is stored. The second half of the test relies on this,
  // since it reuses the same size and buffer.
  EXPECT_EQ(size, 16u);
  EXPECT_TRUE(untouched(buffer));

  /* A warning comes back from a read that otherwise succeeded. */
  PeiConfig warning = withSetup(16);
  warning.variableReadStatus = EFI_WARN_BUFFER_TOO_SMALL;
  PeiFoundation warned{warning};
  EXPECT_EQ(getVariable(warned, u"Setup", gVendorGuid, size, buffer.data()), EFI_WARN_BUFFER_TOO_SMALL);
  // The whole value arrives along with the warning, so a caller must not take a status other than
  // EFI_SUCCESS to mean that there is no data.
  EXPECT_EQ(buffer, sequence(16));
}

TEST(VariablePpi, WalksVariableNames) {
  PeiConfig config;
  config.variables.set(u"Setup", gVendorGuid, {1})
      .set(u"Boot", gAlphaGuid, {2})
      .set(u"Setup", gAlphaGuid, {3});
  PeiFoundation pei{config};
  EFI_PEI_READ_ONLY_VARIABLE_PPI *ppi = variablePpi(pei);
  auto ps = const_cast<EFI_PEI_SERVICES **>(pei.services());

  std::vector<std::pair<std::u16string, EFI_GUID>> walked;
  // An empty name starts the walk. After that name and guid are both input and output: each call
  // finds the variable behind the one they hold and overwrites them with it.
  CHAR16 name[16] = {};
  EFI_GUID guid{};
  for (;;) {
    // Reset on each pass, because the call replaces it with the size of the name found; "Boot"
    // would leave 10 bytes, too few for the 12 of the next "Setup".
    UINTN size = sizeof(name);
    const EFI_STATUS status = ppi->PeiGetNextVariableName(ps, &size, name, &guid);
    if (status == EFI_NOT_FOUND) {
      break;
    }
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(size, (std::u16string(name).size() + 1) * sizeof(CHAR16));
    walked.emplace_back(name, guid);
    // Ends the test if the walk doesn't advance, where the loop would otherwise run forever.
    ASSERT_LT(walked.size(), 4u);
  }
  ASSERT_EQ(walked.size(), 3u);
  EXPECT_EQ(walked[0].first, u"Setup");
  EXPECT_TRUE(sameGuid(walked[0].second, gVendorGuid));
  EXPECT_EQ(walked[1].first, u"Boot");
  // The same name as the first entry under another GUID. Reaching it shows that the walk goes by
  // name and GUID together; by name alone it would return to "Boot" again and again.
  EXPECT_EQ(walked[2].first, u"Setup");
  EXPECT_TRUE(sameGuid(walked[2].second, gAlphaGuid));

  /* A name buffer too small for "Setup" and its terminator: the size needed. */
  CHAR16 small[4] = {};
  UINTN size = sizeof(small);
  EXPECT_EQ(ppi->PeiGetNextVariableName(ps, &size, small, &guid), EFI_BUFFER_TOO_SMALL);
  // Five characters and the terminator take 12 bytes and the buffer has 8. The needed size is
  // reported and the name stays empty, with no truncated copy in it.
  EXPECT_EQ(size, 6 * sizeof(CHAR16));
  EXPECT_EQ(small[0], 0);
}

} // namespace
} // namespace sim
