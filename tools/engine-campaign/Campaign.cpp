/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The sweeps of engine-campaign and the checks every case is held to.

  The allowed results are the module's documented ones: the entry's outcome
  table (with the start-up choice that a failed AllocatePool returns
  EFI_OUT_OF_RESOURCES), and for the consumer's exchange the results of
  SendAndReceive: success, EFI_BUFFER_TOO_SMALL, or the error of the last
  failed SendMessage or ReceiveMessage.
**/
#include "Campaign.h"

#include "CommandLineValues.h"
#include "InterfaceLayout.h"
#include "Platform.h"
#include "RegisterMap.h"
#include "Timebase.h"

#include <algorithm>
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
  /* The number the next identification read has at each step of the boot:
     hiding the interface from there on hides it from that step. */
  std::vector<std::pair<std::string, std::uint64_t>> readsAtSteps;
  std::uint64_t timebaseAcquired = 0;                        /* the first wait's start */
  std::vector<std::pair<std::string, std::uint64_t>> points; /* name, tick */
};

Reference reference(const RunDescription &base) {
  Run run(base);
  Reference ref;
  PeiFoundation &pei = run.boot().foundation();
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
    }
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
  CampaignCase c{std::move(label), base};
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

void poolSweep(Sweep &s, const RunDescription &base, const Reference &ref) {
  s.summary =
      "each AllocatePool call of the run failing in turn (" + std::to_string(ref.poolCalls) + " calls)";
  for (unsigned call = 1; call <= ref.poolCalls; ++call) {
    CampaignCase c = variant(base, "AllocatePool call " + std::to_string(call) + " fails");
    c.run.scenario.poolFailures.calls = {call};
    s.cases.push_back(std::move(c));
  }
}

void hobSweep(Sweep &s, const RunDescription &base, const Reference &ref) {
  s.summary = "each CreateHob call of the run failing in turn (" + calls(ref.hobCalls) + ")";
  for (unsigned call = 1; call <= ref.hobCalls; ++call) {
    CampaignCase c = variant(base, "CreateHob call " + std::to_string(call) + " fails");
    c.run.scenario.hobFailures.calls = {call};
    s.cases.push_back(std::move(c));
  }
}

void hiddenSweep(Sweep &s, const RunDescription &base, const Reference &ref) {
  /* Every read is a poll of the same few waits; the first reads and the
     first read after each step of the boot stand for them all. */
  std::map<std::uint64_t, std::string> reads = {
      {1, "the first read"}, {2, "the second read"}, {3, "the third read"}};
  for (const auto &[step, read] : ref.readsAtSteps) {
    reads.emplace(read, "the first read after: " + step);
  }
  reads.emplace(ref.identificationReads + 1, "after the run's last read");
  s.summary = "the interface hidden from the Nth read of its identification on (" +
              std::to_string(ref.identificationReads) +
              " reads in the run; the first reads and those after each "
              "step of the boot)";
  for (const auto &[read, what] : reads) {
    CampaignCase c = variant(base, "hidden from read " + std::to_string(read) + ", " + what);
    c.run.scenario.interfaceFaults.hiddenFromIdentificationRead = static_cast<unsigned>(read);
    s.cases.push_back(std::move(c));
  }
}

void engineFaultSweep(Sweep &s, const RunDescription &base, const Reference &ref, bool brief) {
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
  for (const EngineFaultInfo &info : engineFaultKinds()) {
    for (const auto &[what, tick] : points) {
      CampaignCase c = variant(base, std::string(info.name) + " from " + what + " (" + tickText(tick) + ")");
      c.run.timedFaults.push_back({info.kind, tick});
      s.cases.push_back(std::move(c));
    }
  }
}

void firmwareStatusSweep(Sweep &s, const RunDescription &base, const Reference &ref, bool brief) {
  /* The settle wait and the wait for a usable state start when the timebase
     is first acquired; a millisecond either side of a deadline tells the
     deadline test's side. */
  const std::uint64_t start = ref.timebaseAcquired;
  const std::uint64_t ms = 14318;
  struct Sequence {
    std::string label;
    std::vector<FirmwareStatusStep> steps;
  };
  std::vector<Sequence> sequences;
  for (std::uint32_t state = 0; state < 16; ++state) {
    if (!brief || state == 0 || state == 2 || state == 3) {
      sequences.push_back({"settled, state " + std::to_string(state), {{0, state}}});
    }
  }
  sequences.push_back(
      {"settles 1 ms before its deadline", {{0, 0xF002}, {start + SETTLE_TIMEOUT_TICKS - ms, 0x2}}});
  sequences.push_back(
      {"settles 1 ms after its deadline", {{0, 0xF002}, {start + SETTLE_TIMEOUT_TICKS + ms, 0x2}}});
  if (!brief) {
    sequences.push_back({"never settles", {{0, 0xF002}}});
    sequences.push_back(
        {"state 1, then 2 1 ms before its deadline", {{0, 0x1}, {start + RESET_TIMEOUT_TICKS - ms, 0x2}}});
    sequences.push_back(
        {"state 1, then 2 1 ms after its deadline", {{0, 0x1}, {start + RESET_TIMEOUT_TICKS + ms, 0x2}}});
    sequences.push_back({"state 1, then 3, then 2", {{0, 0x1}, {ms, 0x3}, {3 * ms, 0x2}}});
    sequences.push_back({"state 1, then 4", {{0, 0x1}, {ms, 0x4}}});
    sequences.push_back({"state 1, then recovery (5)", {{0, 0x1}, {ms, 0x5}}});
  }
  s.summary = "FirmwareStatus sequences around the settle and state deadlines (" +
              std::to_string(sequences.size()) + " sequences)";
  for (Sequence &sequence : sequences) {
    CampaignCase c = variant(base, sequence.label);
    c.run.scenario.firmwareStatus = std::move(sequence.steps);
    s.cases.push_back(std::move(c));
  }
}

std::string statusText(EFI_STATUS status) {
  return std::string(statusName(status));
}

} // namespace

const std::vector<std::string> &sweepNames() {
  static const std::vector<std::string> names = {"pool", "hob", "engine-fault", "firmware-status", "hidden"};
  return names;
}

Sweep makeSweep(const std::string &name, const RunDescription &base, const SweepOptions &options) {
  const Reference ref = reference(base);
  Sweep s;
  s.name = name;
  if (name == "pool") {
    poolSweep(s, base, ref);
  } else if (name == "hob") {
    hobSweep(s, base, ref);
  } else if (name == "engine-fault") {
    engineFaultSweep(s, base, ref, options.brief);
  } else if (name == "firmware-status") {
    firmwareStatusSweep(s, base, ref, options.brief);
  } else if (name == "hidden") {
    hiddenSweep(s, base, ref);
  } else {
    std::string names;
    for (const std::string &known : sweepNames()) {
      names += (names.empty() ? "" : ", ") + known;
    }
    throw UsageError("no sweep named '" + name + "' (" + names + ")");
  }
  return s;
}

TimeBounds derivedTimeBounds() {
  return {ticksOf(entry()), ticksOf(sendAndReceive())};
}

void runSweep(Sweep &sweep, const TimeBounds &bounds) {
  for (const CampaignCase &c : sweep.cases) {
    Run run(c.run);
    const RunOutcome &o = run.outcome();
    CaseResult r;
    r.label = c.label;
    r.outcome = o.boot.outcome;
    r.status = o.boot.status;
    r.ticks = o.endTick;
    r.accesses = o.endAccesses;
    r.bootTicks = o.boot.endTick;
    r.faults = o.mismatches; /* the rules every boot keeps */

    const auto row =
        std::ranges::find_if(kEntryRows, [&](const EntryRow &e) { return r.outcome == e.outcome; });
    if (row == std::end(kEntryRows) || row->status != r.status) {
      r.faults.push_back("the entry returned " + statusText(r.status) +
                         ", which its outcome table does not allow");
    } else if (o.boot.service != row->service || o.boot.statusHob.has_value() != row->hob ||
               o.boot.statusByte.value_or(0xFF) != row->statusByte) {
      r.faults.push_back("service, HOB or status byte differ from the row '" + r.outcome + "'");
    }
    if (r.bootTicks > bounds.boot) {
      r.faults.push_back("the boot took " + tickText(r.bootTicks) + ", past its bound of " +
                         tickText(bounds.boot));
    }
    for (const ExchangeReport &x : o.exchanges) {
      r.exchanges.push_back(x.status);
      r.longestExchangeTicks = std::max(r.longestExchangeTicks, x.cost.ticks);
      if (!kExchangeResults.contains(x.status)) {
        r.faults.push_back("the exchange returned " + statusText(x.status) +
                           ", which SendAndReceive's results do not allow");
      }
      if (x.cost.ticks > bounds.exchange) {
        r.faults.push_back("an exchange took " + tickText(x.cost.ticks) + ", past its bound of " +
                           tickText(bounds.exchange));
      }
    }
    sweep.results.push_back(std::move(r));
  }
}

} // namespace sim
