/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The sweeps of engine-campaign and the checks every case is held to.

  Every case states, before it runs, the row of the entry's outcome table it
  leads to (with the start-up choice that a failed AllocatePool returns
  EFI_OUT_OF_RESOURCES) and what the consumer's exchange returns by
  SendAndReceive's results: success, EFI_BUFFER_TOO_SMALL, or the error of
  the last failed SendMessage or ReceiveMessage. The rows come from what the
  case injects and where; the run is held to them, never the other way
  round. A fault that does not take effect leaves the base's row, as the
  base's scenario states it.
**/
#include "Campaign.h"

#include "CommandLineValues.h"
#include "InterfaceLayout.h"
#include "Platform.h"
#include "RegisterMap.h"
#include "Timebase.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

namespace sim {
namespace {

using tools::UsageError;

/* ---- The documented tables --------------------------------------------- */

struct EntryRow {
  const char *outcome;
  EFI_STATUS status;
  bool service;
  bool hob;
  std::uint8_t statusByte;
};

const EntryRow kEntryRows[] = {
    {"no read-only variable PPI found", EFI_SUCCESS, false, false, 0},
    {"\"Setup\" not readable, or its enable byte not 1", EFI_SUCCESS, false, false, 0},
    {"ReadFlashDescriptor fails", EFI_UNSUPPORTED, false, false, 0},
    {"AllocatePool fails", EFI_OUT_OF_RESOURCES, false, false, 0},
    {"WaitFirmwareSettled: engine interface absent", EFI_DEVICE_ERROR, false, false, 0},
    {"WaitFirmwareSettled: bits 15:12 not clear by the deadline", EFI_NOT_READY, false, false, 0},
    {"first GetFirmwareStatus fails", EFI_DEVICE_ERROR, false, false, 0},
    {"firmware state not 1, 2 or 5", EFI_SUCCESS, false, false, 0},
    {"firmware state 1, and neither 2 nor 5 seen by the deadline", EFI_TIMEOUT, false, false, 0},
    {"InitializeInterface does not return EFI_SUCCESS", EFI_NOT_READY, false, false, 0},
    {"CreateHob fails", EFI_SUCCESS, true, false, 0},
    {"every step succeeds", EFI_SUCCESS, true, true, 1},
};

const std::set<EFI_STATUS> kExchangeResults = {
    EFI_SUCCESS,     EFI_BUFFER_TOO_SMALL,                       /* SendAndReceive itself */
    EFI_NOT_READY,   EFI_TIMEOUT,          EFI_OUT_OF_RESOURCES, /* SendMessage */
    EFI_NO_RESPONSE, EFI_BAD_BUFFER_SIZE,                        /* ReceiveMessage, besides those */
};

const char *const ROW_POOL_FAILS = "AllocatePool fails";
const char *const ROW_INTERFACE_ABSENT = "WaitFirmwareSettled: engine interface absent";
const char *const ROW_NOT_SETTLED = "WaitFirmwareSettled: bits 15:12 not clear by the deadline";
const char *const ROW_FIRST_STATUS_FAILS = "first GetFirmwareStatus fails";
const char *const ROW_STATE_UNUSABLE = "firmware state not 1, 2 or 5";
const char *const ROW_STATE_TIMEOUT = "firmware state 1, and neither 2 nor 5 seen by the deadline";
const char *const ROW_INITIALIZE_FAILS = "InitializeInterface does not return EFI_SUCCESS";
const char *const ROW_HOB_FAILS = "CreateHob fails";
const char *const ROW_ALL_SUCCEED = "every step succeeds";

const EntryRow &entryRow(const char *outcome) {
  const auto found = std::ranges::find_if(
      kEntryRows, [&](const EntryRow &e) { return std::string_view(e.outcome) == outcome; });
  return *found;
}

std::size_t rowIndex(const char *outcome) {
  return static_cast<std::size_t>(&entryRow(outcome) - std::begin(kEntryRows));
}

ExpectedRow expected(const char *outcome, std::vector<ExchangeResult> exchanges = {}) {
  const EntryRow &e = entryRow(outcome);
  return {e.outcome, e.status, e.service, e.hob, e.statusByte, std::move(exchanges)};
}

/* What each exchange of the base returns by its stated expectation: every
   exchange's result, or each one's own; none when it states no exchange. */
std::optional<std::vector<ExchangeResult>> baseExchanges(const RunDescription &base) {
  const Expectation &x = base.expect;
  if (x.exchange && !x.exchange->value) {
    return std::vector<ExchangeResult>{};
  }
  std::vector<ExchangeResult> results;
  for (unsigned n = 1; n <= base.consumer.count; ++n) {
    if (const auto at = x.exchangeAt.find(n); at != x.exchangeAt.end()) {
      results.emplace_back(at->second.value);
    } else if (x.exchange) {
      results.push_back(x.exchange->value);
    } else {
      return std::nullopt;
    }
  }
  return results;
}

/* What the base ends with by its own scenario: the row whose status,
   service, HOB and status byte it states, with its exchange. Where several
   rows share those four, the base's reference run tells which of them it
   is; a reference run on none of them leaves each allowed (and the cases
   that keep the base's row fail on the fields). */
struct BaseRow {
  std::vector<ExpectedRow> rows;
  std::vector<ExchangeResult> exchanges;
  std::size_t index = 0; /* the first row's place in the table: how far the entry gets */
  std::string why;
};

BaseRow baseRow(const RunDescription &base, const std::string &referenceOutcome) {
  const Expectation &x = base.expect;
  const std::optional<std::vector<ExchangeResult>> exchanges = baseExchanges(base);
  if (!x.status || !x.service || !x.statusHob || !x.statusByte || !exchanges) {
    throw UsageError("the campaign's base scenario '" + base.scenario.name +
                     "' must state its whole outcome (status, service, hob, status-byte, exchange): a fault "
                     "that does not take effect leaves that row");
  }
  BaseRow b;
  b.exchanges = *exchanges;
  for (const EntryRow &e : kEntryRows) {
    if (e.status == x.status->value && e.service == x.service->value && e.hob == x.statusHob->value &&
        e.statusByte == x.statusByte->value) {
      if (b.rows.empty()) {
        b.index = static_cast<std::size_t>(&e - std::begin(kEntryRows));
      }
      b.rows.push_back(expected(e.outcome, b.exchanges));
    }
  }
  if (b.rows.empty()) {
    throw UsageError("the outcome the base scenario '" + base.scenario.name +
                     "' states is no row of the entry's outcome table");
  }
  const auto found =
      std::ranges::find_if(b.rows, [&](const ExpectedRow &row) { return referenceOutcome == row.outcome; });
  if (b.rows.size() > 1 && found != b.rows.end()) {
    const ExpectedRow row = *found;
    b.rows = {row};
    b.index = rowIndex(row.outcome);
  } else if (b.rows.size() > 1) {
    b.why = "the base's stated status, service, HOB and status byte fit more than one row";
  }
  return b;
}

/* ---- The bound on simulated time --------------------------------------- */

/* The ticks a path can spend waiting, and how many waits it makes: each
   wait may run one poll past its deadline, and the straight-line accesses
   between waits cost time too. */
struct Budget {
  std::uint64_t ticks = 0;
  std::uint64_t waits = 0;
  Budget operator+(const Budget &b) const { return {ticks + b.ticks, waits + b.waits}; }
  Budget operator*(std::uint64_t n) const { return {ticks * n, waits * n}; }
};

Budget wait(std::uint64_t deadline) {
  return {deadline, 1};
}

/* One poll, the steps around a wait and the drain before a send, in
   accesses; far more than any of them makes. */
constexpr std::uint64_t ACCESSES_PER_WAIT = 4096;

/* Attempts and passes as the service makes them. */
constexpr std::uint64_t WRITE_PASSES = 4;
constexpr std::uint64_t SEND_ATTEMPTS = 4;
constexpr std::uint64_t EXCHANGE_ATTEMPTS = 3;

Budget resetInterface() {
  return wait(RESET_TIMEOUT_TICKS) + wait(RESET_TIMEOUT_TICKS);
}

/* Each pass may reset from its readiness or write step and again for an
   overflow, then stall for room; the pass gate lets one more visit through
   after the last decrement. */
Budget writeMessage() {
  return (resetInterface() * 2) * (WRITE_PASSES + 1) + wait(RETRY_STALL_TICKS) * WRITE_PASSES;
}

Budget sendMessage() {
  const Budget attempt =
      resetInterface() + wait(READY_TIMEOUT_TICKS) + writeMessage() + wait(SEND_RETRY_STALL_TICKS);
  return attempt * SEND_ATTEMPTS;
}

/* The deadline of the wait for a message is tested at the start of a pass,
   so the last pass may add a readiness wait and a reset; the body's wait
   behind the header may add a reset in its last pass; a flow-control
   answer is a send. */
Budget receiveMessage() {
  return wait(RESET_TIMEOUT_TICKS) + wait(READY_TIMEOUT_TICKS) + resetInterface() +
         wait(SETTLE_TIMEOUT_TICKS) + resetInterface() + wait(READY_TIMEOUT_TICKS) + sendMessage();
}

Budget sendAndReceive() {
  return (sendMessage() + receiveMessage() + wait(RETRY_STALL_TICKS)) * EXCHANGE_ATTEMPTS;
}

/* The entry: the settle wait, the wait for a usable state, and the
   initialization with its two resets around the wait for ready. */
Budget entry() {
  return wait(SETTLE_TIMEOUT_TICKS) + wait(RESET_TIMEOUT_TICKS) + resetInterface() +
         wait(READY_TIMEOUT_TICKS) + resetInterface();
}

std::uint64_t ticksOf(const Budget &b) {
  return b.ticks + (b.waits + 1) * ACCESSES_PER_WAIT * Bus::DEFAULT_ACCESS_COST;
}

/* ---- The sweeps ---------------------------------------------------------- */

/* What the reference run of the base shows: the points a sweep puts its
   faults at. */
struct Reference {
  std::size_t poolCalls = 0;
  std::size_t hobCalls = 0;
  std::uint64_t identificationReads = 0;
  std::uint64_t bootIdentificationReads = 0; /* of which the entry's */
  /* The number of the first identification read after the firmware was
     first seen usable: the state wait's reads come before it. */
  std::optional<std::uint64_t> readAfterUsable;
  /* The number the next identification read has at each step of the boot:
     hiding the interface from there on hides it from that step. */
  std::vector<std::pair<std::string, std::uint64_t>> readsAtSteps;
  std::uint64_t timebaseAcquired = 0;                        /* the first wait's start */
  std::vector<std::pair<std::string, std::uint64_t>> points; /* name, tick */
  std::string outcome;
};

Reference reference(const RunDescription &base) {
  Run run(base);
  Reference ref;
  PeiFoundation &pei = run.boot().foundation();
  ref.outcome = run.outcome().boot.outcome;
  ref.poolCalls = pei.callCount("AllocatePool");
  ref.hobCalls = pei.callCount("CreateHob");
  const Trace &trace = run.boot().platform().trace();
  ref.identificationReads = trace.count(INTERFACE_IDENTIFICATION_ADDRESS, Rw::Read);
  {
    const std::vector<Access> boot = trace.since(Trace::Mark{0}, Trace::Mark{run.outcome().boot.accesses});
    std::uint64_t reads = 0;
    std::size_t index = 0;
    std::set<std::uint64_t> seen;
    for (const BootStep &step : run.outcome().boot.steps) {
      for (; index < step.accessesBefore && index < boot.size(); ++index) {
        reads +=
            boot[index].rw == Rw::Read && boot[index].address == INTERFACE_IDENTIFICATION_ADDRESS ? 1 : 0;
      }
      if (seen.insert(reads + 1).second) {
        ref.readsAtSteps.emplace_back(step.what, reads + 1);
      }
      if (step.what == "FirmwareStatus first reads usable (settled, state 2 or 5)") {
        ref.readAfterUsable = reads + 1;
      }
    }
    ref.bootIdentificationReads = static_cast<std::uint64_t>(std::ranges::count_if(boot, [](const Access &a) {
      return a.rw == Rw::Read && a.address == INTERFACE_IDENTIFICATION_ADDRESS;
    }));
  }
  std::set<std::uint64_t> ticks;
  for (const BootStep &step : run.outcome().boot.steps) {
    if (step.what == "HPET counter started (timebase acquired)") {
      ref.timebaseAcquired = step.tick;
    }
    if (ticks.insert(step.tick).second) {
      ref.points.emplace_back(step.what, step.tick);
    }
  }
  if (!run.outcome().exchanges.empty()) {
    using namespace interface_layout;
    const std::uint64_t base32 = run.outcome().boot.hardware.barLow & ~std::uint64_t{0xF};
    ref.points.emplace_back("exchange started", run.outcome().exchanges[0].startTick);
    const std::vector<Access> accesses = trace.since(Trace::Mark{run.outcome().boot.accesses});
    const auto first = [&](const char *name, auto match) {
      const auto found = std::ranges::find_if(accesses, match);
      if (found != accesses.end()) {
        ref.points.emplace_back(name, found->tick);
      }
    };
    first("request header written",
          [&](const Access &a) { return a.rw == Rw::Write && a.address == base32 + HOST_BUFFER_WINDOW; });
    first("doorbell rung", [&](const Access &a) {
      return a.rw == Rw::Write && a.address == base32 + HOST_CONTROL_STATUS && (a.value & 0x4) != 0;
    });
    first("reply header read",
          [&](const Access &a) { return a.rw == Rw::Read && a.address == base32 + ENGINE_BUFFER_WINDOW; });
  }
  return ref;
}

/* A case starts as the base with nothing expected: the campaign holds it to
   the documented tables instead. */
CampaignCase variant(const RunDescription &base, std::string label) {
  CampaignCase c{0, std::move(label), base, {}, {}};
  c.run.expect = {};
  return c;
}

std::string tickText(std::uint64_t tick) {
  char text[48];
  std::snprintf(text, sizeof text, "%.3f ms", ticksToMilliseconds(tick));
  return text;
}

std::string calls(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " call" : " calls");
}

void expectBase(CampaignCase &c, const BaseRow &b) {
  c.allowed = b.rows;
  c.why = b.why;
}

/* Only the entry allocates pool (the service and its consumer do not), and
   any of its pool calls failing ends it with EFI_OUT_OF_RESOURCES. */
void poolSweep(Sweep &s, const RunDescription &base, const Reference &ref) {
  s.summary =
      "each AllocatePool call of the run failing in turn (" + std::to_string(ref.poolCalls) + " calls)";
  for (unsigned call = 1; call <= ref.poolCalls; ++call) {
    CampaignCase c = variant(base, "AllocatePool call " + std::to_string(call) + " fails");
    c.run.scenario.poolFailures.calls = {call};
    c.allowed = {expected(ROW_POOL_FAILS)};
    s.cases.push_back(std::move(c));
  }
}

/* The entry's only HOB is the status HOB, made after the service is
   published: its failure keeps the service and so the exchange. */
void hobSweep(Sweep &s, const RunDescription &base, const Reference &ref, const BaseRow &b) {
  s.summary = "each CreateHob call of the run failing in turn (" + calls(ref.hobCalls) + ")";
  for (unsigned call = 1; call <= ref.hobCalls; ++call) {
    CampaignCase c = variant(base, "CreateHob call " + std::to_string(call) + " fails");
    c.run.scenario.hobFailures.calls = {call};
    if (call == 1 && b.index == rowIndex(ROW_ALL_SUCCEED)) {
      c.allowed = {expected(ROW_HOB_FAILS, b.exchanges)};
    } else {
      expectBase(c, b);
    }
    s.cases.push_back(std::move(c));
  }
}

/* The identification is read by WaitFirmwareSettled before its wait, then
   by every GetFirmwareStatus: the first of those ends the entry on its own
   row; a failed read inside the wait for a usable state is one more poll
   without a usable state, so that wait runs to its deadline. */
void expectHidden(CampaignCase &c, std::uint64_t read, const Reference &ref, const BaseRow &b) {
  const std::uint64_t afterUsable = ref.readAfterUsable.value_or(ref.bootIdentificationReads + 1);
  if (read > ref.bootIdentificationReads) {
    expectBase(c, b);
  } else if (read == 1) {
    c.allowed = {expected(ROW_INTERFACE_ABSENT)};
  } else if (read == 2) {
    c.allowed = {expected(ROW_FIRST_STATUS_FAILS)};
  } else if (read < afterUsable) {
    c.allowed = {expected(ROW_STATE_TIMEOUT)};
  } else {
    /* No read of the entry follows the state wait today; one that did would
       fail whichever step made it. */
    c.allowed = b.rows;
    c.allowed.push_back(expected(ROW_INITIALIZE_FAILS));
    c.why = "a read after the wait for a usable state belongs to no wait the entry documents: the base's "
            "row, or the initialization failing";
  }
}

void hiddenSweep(Sweep &s, const RunDescription &base, const Reference &ref, const BaseRow &b) {
  /* Every read is a poll of the same few waits; the first reads and the
     first read after each step of the boot stand for them all. */
  std::map<std::uint64_t, std::string> reads = {
      {1, "the first read"}, {2, "the second read"}, {3, "the third read"}};
  for (const auto &[step, read] : ref.readsAtSteps) {
    reads.emplace(read, "the first read after: " + step);
  }
  reads.emplace(ref.identificationReads + 1, "after the run's last read");
  /* A base that hides the interface itself makes no read past that one: a
     case hiding it later would run a boot the base does not describe. */
  const std::optional<unsigned> ownHiding = base.scenario.interfaceFaults.hiddenFromIdentificationRead;
  if (ownHiding) {
    std::erase_if(reads, [&](const auto &read) { return read.first > *ownHiding; });
  }
  s.summary = "the interface hidden from the Nth read of its identification dword on, other configuration "
              "accesses not counted (" +
              std::to_string(ref.identificationReads) +
              " reads in the run; the first reads and those after each "
              "step of the boot)";
  for (const auto &[read, what] : reads) {
    CampaignCase c = variant(base, "hidden from read " + std::to_string(read) + ", " + what);
    c.run.scenario.interfaceFaults.hiddenFromIdentificationRead = static_cast<unsigned>(read);
    expectHidden(c, read, ref, b);
    s.cases.push_back(std::move(c));
  }
}

std::optional<std::uint64_t> pointTick(const Reference &ref, std::string_view name) {
  for (const auto &[what, tick] : ref.points) {
    if (what == name) {
      return tick;
    }
  }
  return std::nullopt;
}

/* Where each engine fault takes effect: before the service is published it
   meets the initialization's wait for Ready (after the host declares its
   own Ready); after, the consumer's exchange. A base that publishes no
   service never reaches the engine's registers far enough for the fault to
   show. */
void expectEngineFault(CampaignCase &c, EngineFaultKind kind, std::uint64_t tick, const RunDescription &base,
                       const Reference &ref, const BaseRow &b) {
  expectBase(c, b);
  const std::optional<std::uint64_t> published = pointTick(ref, "message service installed");
  if (!published || b.index < rowIndex(ROW_HOB_FAILS)) {
    return;
  }
  const bool beforeService = tick < *published;
  /* The sweep's points lie in the boot or in the first exchange: a fault on
     from one of them is on from the start of every later exchange. Each of
     `first` and `later` is the result it leads to, unset where the base's
     stays. */
  using Change = std::optional<ExchangeResult>;
  const auto withExchanges = [&](Change first, Change later) {
    c.allowed.clear();
    for (ExpectedRow row : b.rows) {
      for (std::size_t i = 0; i < row.exchanges.size(); ++i) {
        if (const Change &change = i == 0 ? first : later) {
          row.exchanges[i] = *change;
        }
      }
      c.allowed.push_back(row);
    }
  };
  const auto lateBy = [&](const char *point) {
    const std::optional<std::uint64_t> at = pointTick(ref, point);
    return at && tick >= *at;
  };
  switch (kind) {
  case ENGINE_FAULT_NEVER_READY:
    /* Ready drops at once and for good: every later send or receive finds
       the engine not ready. */
    if (beforeService) {
      c.allowed = {expected(ROW_INITIALIZE_FAILS)};
    } else {
      withExchanges(EFI_NOT_READY, EFI_NOT_READY);
    }
    break;
  case ENGINE_FAULT_HOST_READY_NEVER_READS_BACK:
    /* It needs a write of the host's Ready: the initialization's, or the
       reset of the interface that SendMessage starts with; once the request
       is being written, no such write is left in that exchange, and the
       next exchange's send makes one. */
    if (beforeService) {
      c.allowed = {expected(ROW_INITIALIZE_FAILS)};
    } else {
      withExchanges(lateBy("request header written") ? Change() : Change(EFI_NOT_READY), EFI_NOT_READY);
    }
    break;
  case ENGINE_FAULT_HOST_BUFFER_NEVER_DRAINS:
  case ENGINE_FAULT_SILENT:
    /* The request is never taken or never answered, so no reply comes, on
       every retry; once the reply's header is read the exchange has its
       answer, and the next exchange's request meets the fault. */
    withExchanges(lateBy("reply header read") ? Change() : Change(EFI_NO_RESPONSE), EFI_NO_RESPONSE);
    break;
  case ENGINE_FAULT_RESET_NEVER_COMPLETES:
    /* A clean boot and exchange never reset the interface. */
    if (base.engineResetRequest) {
      c.allowed.push_back(expected(ROW_INITIALIZE_FAILS));
      c.why = "the engine's reset request makes the initialization reset the interface, which this fault "
              "may or may not meet by then: the base's row, or the initialization failing";
    }
    break;
  case ENGINE_FAULT_ENGINE_BUFFER_NEVER_EMPTIES:
  case ENGINE_FAULT_OVERRUNS_DEPTH: {
    /* Neither shows in one exchange whose reply fits the engine buffer. */
    const std::uint32_t replyDwords = 1 + (base.consumer.replyCapacity + 3) / 4;
    const bool shows = kind == ENGINE_FAULT_ENGINE_BUFFER_NEVER_EMPTIES
                           ? base.consumer.count > 1
                           : base.scenario.engine.engineDepth < replyDwords;
    if (shows) {
      withExchanges(ExchangeResult(), ExchangeResult());
      c.why = "the base's exchanges meet this fault, whose result the tables leave open: the base's row "
              "with any of SendAndReceive's results";
    }
    break;
  }
  case ENGINE_FAULT_KINDS:
    break;
  }
}

void engineFaultSweep(Sweep &s, const RunDescription &base, const Reference &ref, const BaseRow &b,
                      bool brief) {
  static const std::set<std::string> briefPoints = {"ChipsetControl bit 0 set", "exchange started",
                                                    "reply header read"};
  std::vector<std::pair<std::string, std::uint64_t>> points;
  for (const auto &point : ref.points) {
    if (!brief || briefPoints.contains(point.first)) {
      points.push_back(point);
    }
  }
  s.summary = "each engine fault from each point of the bring-up and of the first exchange (" +
              std::to_string(engineFaultKinds().size()) + " faults, " + std::to_string(points.size()) +
              " points)";
  for (const ENGINE_FAULT_ROW &info : engineFaultKinds()) {
    for (const auto &[what, tick] : points) {
      CampaignCase c = variant(base, std::string(info.Name) + " from " + what + " (" + tickText(tick) + ")");
      c.run.timedFaults.push_back({info.Kind, tick});
      expectEngineFault(c, info.Kind, tick, base, ref, b);
      s.cases.push_back(std::move(c));
    }
  }
}

void firmwareStatusSweep(Sweep &s, const RunDescription &base, const Reference &ref, const BaseRow &b,
                         bool brief) {
  /* The settle wait and the wait for a usable state start when the timebase
     is first acquired; a millisecond either side of a deadline tells the
     deadline test's side. */
  const std::uint64_t start = ref.timebaseAcquired;
  const std::uint64_t ms = 14318;
  /* The row each sequence ends on: the first settled read decides between
     a usable state (2 or 5), the wait for one (1) and none (any other);
     the wait for one ends only on 2 or 5. Past a usable state the entry
     goes on as the base does, or, for a base that stops at the firmware,
     as a clean platform does. */
  const char *const USABLE = nullptr;
  struct Sequence {
    std::string label;
    std::vector<FirmwareStatusStep> steps;
    const char *row;
  };
  std::vector<Sequence> sequences;
  for (std::uint32_t state = 0; state < 16; ++state) {
    if (!brief || state == 0 || state == 2 || state == 3) {
      const char *row = state == 2 || state == 5 ? USABLE
                        : state == 1             ? ROW_STATE_TIMEOUT
                                                 : ROW_STATE_UNUSABLE;
      sequences.push_back({"settled, state " + std::to_string(state), {{0, state}}, row});
    }
  }
  sequences.push_back(
      {"settles 1 ms before its deadline", {{0, 0xF002}, {start + SETTLE_TIMEOUT_TICKS - ms, 0x2}}, USABLE});
  sequences.push_back({"settles 1 ms after its deadline",
                       {{0, 0xF002}, {start + SETTLE_TIMEOUT_TICKS + ms, 0x2}},
                       ROW_NOT_SETTLED});
  if (!brief) {
    sequences.push_back({"never settles", {{0, 0xF002}}, ROW_NOT_SETTLED});
    sequences.push_back({"state 1, then 2 1 ms before its deadline",
                         {{0, 0x1}, {start + RESET_TIMEOUT_TICKS - ms, 0x2}},
                         USABLE});
    sequences.push_back({"state 1, then 2 1 ms after its deadline",
                         {{0, 0x1}, {start + RESET_TIMEOUT_TICKS + ms, 0x2}},
                         ROW_STATE_TIMEOUT});
    sequences.push_back({"state 1, then 3, then 2", {{0, 0x1}, {ms, 0x3}, {3 * ms, 0x2}}, USABLE});
    sequences.push_back({"state 1, then 4", {{0, 0x1}, {ms, 0x4}}, ROW_STATE_TIMEOUT});
    sequences.push_back({"state 1, then recovery (5)", {{0, 0x1}, {ms, 0x5}}, USABLE});
  }
  const bool readsFirmware = b.index >= rowIndex(ROW_NOT_SETTLED);
  const bool goesOnAsBase = b.index >= rowIndex(ROW_INITIALIZE_FAILS);
  /* A base whose first status read fails (its interface hidden) fails it
     whatever the status, once the firmware has settled. */
  const bool statusReadFails = b.index == rowIndex(ROW_FIRST_STATUS_FAILS);
  const std::vector<ExchangeResult> cleanExchanges(base.consumer.count, ExchangeResult(EFI_SUCCESS));
  s.summary = "FirmwareStatus sequences around the settle and state deadlines (" +
              std::to_string(sequences.size()) + " sequences)";
  for (Sequence &sequence : sequences) {
    CampaignCase c = variant(base, sequence.label);
    c.run.scenario.firmwareStatus = std::move(sequence.steps);
    if (!readsFirmware || (sequence.row == USABLE && goesOnAsBase) ||
        (statusReadFails && sequence.row != ROW_NOT_SETTLED)) {
      expectBase(c, b);
    } else if (sequence.row == USABLE) {
      c.allowed = {expected(ROW_ALL_SUCCEED, cleanExchanges)};
    } else {
      c.allowed = {expected(sequence.row)};
    }
    s.cases.push_back(std::move(c));
  }
}

std::string statusText(EFI_STATUS status) {
  return std::string(statusName(status));
}

} // namespace

std::string rowText(const ExpectedRow &row) {
  return std::string(row.outcome) + ": " + statusText(row.status) +
         (row.service ? ", service" : ", no service") + (row.hob ? ", HOB" : ", no HOB") + ", status byte " +
         std::to_string(row.statusByte) + (row.exchanges.size() > 1 ? "; exchanges " : "; exchange ") +
         exchangeResultsText(row.exchanges);
}

std::string exchangeResultsText(const std::vector<ExchangeResult> &results) {
  if (results.empty()) {
    return "none";
  }
  std::string text;
  for (std::size_t i = 0; i < results.size();) {
    std::size_t same = 1;
    while (i + same < results.size() && results[i + same] == results[i]) {
      ++same;
    }
    text += (text.empty() ? "" : ", then ") + (results[i] ? statusText(*results[i]) : std::string("any")) +
            (same > 1 ? " (x" + std::to_string(same) + ")" : "");
    i += same;
  }
  return text;
}

const std::vector<std::string> &sweepNames() {
  static const std::vector<std::string> names = {"pool", "hob", "engine-fault", "firmware-status", "hidden"};
  return names;
}

Sweep makeSweep(const std::string &name, const RunDescription &base, const SweepOptions &options) {
  if (std::ranges::find(sweepNames(), name) == sweepNames().end()) {
    std::string names;
    for (const std::string &known : sweepNames()) {
      names += (names.empty() ? "" : ", ") + known;
    }
    throw UsageError("no sweep named '" + name + "' (" + names + ")");
  }
  const Reference ref = reference(base);
  const BaseRow b = baseRow(base, ref.outcome);
  Sweep s;
  s.name = name;
  if (name == "pool") {
    poolSweep(s, base, ref);
  } else if (name == "hob") {
    hobSweep(s, base, ref, b);
  } else if (name == "engine-fault") {
    engineFaultSweep(s, base, ref, b, options.brief);
  } else if (name == "firmware-status") {
    firmwareStatusSweep(s, base, ref, b, options.brief);
  } else if (name == "hidden") {
    hiddenSweep(s, base, ref, b);
  }
  return s;
}

TimeBounds derivedTimeBounds() {
  return {ticksOf(entry()), ticksOf(sendAndReceive())};
}

void runSweep(Sweep &sweep, const TimeBounds &bounds) {
  for (const CampaignCase &c : sweep.cases) {
    const auto started = std::chrono::steady_clock::now();
    Run run(c.run);
    const RunOutcome &o = run.outcome();
    CaseResult r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    r.index = c.index;
    r.label = c.label;
    r.outcome = o.boot.outcome;
    r.status = o.boot.status;
    r.ticks = o.endTick;
    r.accesses = o.endAccesses;
    r.bootTicks = o.boot.endTick;
    r.faults = o.mismatches; /* the rules every boot keeps */
    r.allowed = c.allowed;
    r.why = c.why;

    std::vector<EFI_STATUS> exchanges;
    for (const ExchangeReport &x : o.exchanges) {
      exchanges.push_back(x.status);
    }
    ExpectedRow actual;
    actual.status = r.status;
    actual.service = o.boot.service;
    actual.hob = o.boot.statusHob.has_value();
    actual.statusByte = o.boot.statusByte.value_or(0xFF); /* no status PPI meets no row */
    /* Each exchange the consumer makes returns the row's result for it. */
    const auto exchangesMeet = [&](const ExpectedRow &e) {
      if (exchanges.size() != e.exchanges.size()) {
        return false;
      }
      for (std::size_t i = 0; i < exchanges.size(); ++i) {
        if (e.exchanges[i] ? exchanges[i] != *e.exchanges[i] : !kExchangeResults.contains(exchanges[i])) {
          return false;
        }
      }
      return true;
    };
    const auto meets = [&](const ExpectedRow &e) {
      return r.outcome == e.outcome && actual.status == e.status && actual.service == e.service &&
             actual.hob == e.hob && actual.statusByte == e.statusByte && exchangesMeet(e);
    };
    if (c.allowed.empty()) {
      r.faults.push_back("the case states no expected row");
    } else if (std::ranges::none_of(c.allowed, meets)) {
      const ExpectedRow &e = c.allowed.front();
      std::string differ;
      const auto differs = [&](bool different, const std::string &what) {
        if (different) {
          differ += (differ.empty() ? "" : ", ") + what;
        }
      };
      differs(r.outcome != e.outcome, "row '" + r.outcome + "'");
      differs(actual.status != e.status, "status " + statusText(actual.status));
      differs(actual.service != e.service, actual.service ? "service published" : "no service");
      differs(actual.hob != e.hob, actual.hob ? "HOB created" : "no HOB");
      differs(actual.statusByte != e.statusByte,
              "status byte " + (o.boot.statusByte ? std::to_string(actual.statusByte) : std::string("none")));
      const std::vector<ExchangeResult> made(exchanges.begin(), exchanges.end());
      differs(!exchangesMeet(e), exchanges.empty()       ? "no exchange"
                                 : exchanges.size() == 1 ? "exchange " + exchangeResultsText(made)
                                                         : "exchanges " + exchangeResultsText(made));
      r.faults.push_back("expected " + rowText(e) +
                         (c.allowed.size() > 1 ? " (or another allowed row)" : "") + "; the run ended with " +
                         differ);
    }
    if (r.bootTicks > bounds.boot) {
      r.faults.push_back("the boot took " + tickText(r.bootTicks) + ", past its bound of " +
                         tickText(bounds.boot));
    }
    for (const ExchangeReport &x : o.exchanges) {
      r.exchanges.push_back(x.status);
      r.longestExchangeTicks = std::max(r.longestExchangeTicks, x.cost.ticks);
      if (x.cost.ticks > bounds.exchange) {
        r.faults.push_back("an exchange took " + tickText(x.cost.ticks) + ", past its bound of " +
                           tickText(bounds.exchange));
      }
    }
    sweep.results.push_back(std::move(r));
  }
}

} // namespace sim
