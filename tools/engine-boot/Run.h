/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  One run of engine-boot, as a scenario file or the command line describes
  it: the platform, engine faults switched on at given ticks or at the
  consumer's exchange, the consumer's exchanges through the published
  service, and the outcome expected, each part of the expectation with where
  it was stated. Running it boots the module and makes the exchanges.
**/
#pragma once

#include "BootScenario.h"
#include "ExampleConsumer.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

/* The engine faults of the fault table (EngineFaults.h), by kind and name. */
using EngineFaultKind = ENGINE_FAULT;
std::span<const ENGINE_FAULT_ROW> engineFaultKinds();
const ENGINE_FAULT_ROW *findEngineFault(std::string_view name);
const char *engineFaultName(EngineFaultKind kind);

/* A fault switched on during the run rather than from the start. */
struct TimedEngineFault {
  EngineFaultKind kind;
  std::optional<std::uint64_t> tick; /* none: at the start of the first exchange */
};

/* Where one part of the expectation was stated, for the report. */
struct Stated {
  std::string where; /* "scenario file scenarios/default.toml, line 20", "--expect on the command line" */
};

template <typename T> struct Expected {
  T value{};
  Stated source;
};

/* What the run should end with; parts not stated are not compared. */
struct Expectation {
  std::optional<Expected<EFI_STATUS>> status;
  std::optional<Expected<bool>> service;
  std::optional<Expected<bool>> statusHob;
  std::optional<Expected<std::uint8_t>> statusByte;
  std::optional<Expected<std::uint32_t>> functionDisable;
  /* The status of every consumer exchange that `exchangeAt` does not name,
     or none when no exchange is to be made (the service is not published). */
  std::optional<Expected<std::optional<EFI_STATUS>>> exchange;
  /* The status of exchange N, counted from 1. */
  std::map<unsigned, Expected<EFI_STATUS>> exchangeAt;
  /* The exchanges were listed one by one: the list names every exchange the
     run makes. */
  bool exchangeList = false;
};

struct ConsumerExchange {
  std::vector<std::uint8_t> payload{1, 2, 3, 4};
  std::uint32_t replyCapacity = 64;
  unsigned count = 1; /* exchanges after the boot; 0 makes none */
};

struct RunDescription {
  BootScenario scenario; /* name and summary as the file gave them */
  std::string file;      /* the scenario file, empty for none */
  std::vector<TimedEngineFault> timedFaults;
  bool engineResetRequest = false; /* the engine's Reset request set before the boot */
  ConsumerExchange consumer;
  Expectation expect;
  /* The command-line options that changed the scenario's platform or
     exchange: the scenario's summary no longer describes the run. */
  std::vector<std::string> changedBy;
};

/* One exchange of the example consumer through the published service. */
struct ExchangeReport {
  EFI_STATUS status = EFI_SUCCESS;
  std::uint32_t requestHeader = 0;
  std::vector<std::uint8_t> requestPayload;
  std::uint32_t replyCapacity = 0;
  std::optional<std::uint32_t> replyHeader; /* with EFI_SUCCESS and EFI_BUFFER_TOO_SMALL */
  std::uint32_t replyLength = 0;
  std::vector<std::uint8_t> replyPayload; /* with EFI_SUCCESS */
  SimulatedBoot::Cost cost;
  std::uint64_t startTick = 0;
};

/* What the engine saw: where a fault that changes no status still shows. */
struct EngineSide {
  std::uint64_t messagesReceived = 0;
  std::uint64_t resets = 0;
  std::uint64_t discardedHostEntries = 0;
  std::uint64_t hostEntriesWaiting = 0;
  std::uint64_t engineEntriesWaiting = 0;
  std::uint64_t repliesWaiting = 0; /* dwords not yet placed for want of room */
  std::vector<std::string> violations;
};

/* A compared value as the JSON report gives it: a status, yes or no, a
   number, or nothing (no exchange, no status PPI). */
struct ComparedValue {
  enum class Kind : std::uint8_t { Nothing, Status, YesNo, Number };
  Kind kind = Kind::Nothing;
  std::uint64_t value = 0; /* the status, 1 for yes, or the number */
  bool operator==(const ComparedValue &) const = default;
};

/* One compared part of the expectation. */
struct Comparison {
  std::string what; /* "status", "service", ..., "exchange" or "exchange 2" */
  std::string expected;
  std::string actual;
  std::string source;
  bool met = false;
  ComparedValue expectedValue;
  ComparedValue actualValue;
  std::optional<unsigned> exchange; /* the exchange compared, from 1 */
};

struct RunOutcome {
  BootResult boot;
  std::vector<ExchangeReport> exchanges;
  EngineSide engine;
  std::uint64_t endTick = 0;     /* the boot and the exchanges */
  std::uint64_t endAccesses = 0; /* the same, in register accesses */
  std::vector<Comparison> comparisons;
  /* Every mismatch of an expectation, and every broken rule that holds for
     any boot (the status PPI once, the service at most once, no access
     outside the register map). */
  std::vector<std::string> mismatches;
};

/* Boots the module on the described platform and makes the exchanges. */
class Run {
public:
  explicit Run(const RunDescription &description);
  const RunOutcome &outcome() const { return outcome_; }
  SimulatedBoot &boot() { return boot_; }

private:
  SimulatedBoot boot_;
  RunOutcome outcome_;
};

/* The expectation compared with what the run ended with. */
void compare(const Expectation &expect, RunOutcome &outcome);

/* "EFI_TIMEOUT" or a number, to a status; nothing when it is neither. */
std::optional<EFI_STATUS> parseStatus(std::string_view text);

} // namespace sim
