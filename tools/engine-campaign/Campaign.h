/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  Fault campaigns: sweeps of one fault dimension over a base scenario, each
  case a full run of engine-boot's kind, checked against the module's
  documented result tables and against a bound on the simulated time derived
  from the deadlines and retry counts.
**/
#pragma once

#include "Run.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

/* The result of one of the consumer's exchanges: a status, or any of
   SendAndReceive's results where the tables leave it open. */
using ExchangeResult = std::optional<EFI_STATUS>;

/* A row of the entry's outcome table with what each of the consumer's
   exchanges returns, in order: none when no exchange is made. */
struct ExpectedRow {
  const char *outcome = "";
  EFI_STATUS status = EFI_SUCCESS;
  bool service = false;
  bool hob = false;
  std::uint8_t statusByte = 0;
  std::vector<ExchangeResult> exchanges;
};

/* "EFI_SUCCESS", "EFI_SUCCESS, then EFI_NO_RESPONSE (x99)", "any" for an
   open result: the results of exchanges in order, runs of one folded. */
std::string exchangeResultsText(const std::vector<ExchangeResult> &results);

/* One case of a sweep: the run as the base with one change, and the rows
   that change leads to by the documented tables. More than one row only
   where the case leaves the order of events open; `why` says how. */
struct CampaignCase {
  std::size_t index = 0; /* from 0, over every case of the campaign in order */
  std::string label;
  RunDescription run;
  std::vector<ExpectedRow> allowed;
  std::string why;
};

struct CaseResult {
  std::size_t index = 0;
  double seconds = 0; /* host time the case took to run */
  std::string label;
  std::string outcome; /* the row of the entry's outcomes */
  std::vector<ExpectedRow> allowed;
  std::string why;
  EFI_STATUS status = EFI_SUCCESS;
  std::vector<EFI_STATUS> exchanges;
  std::uint64_t ticks = 0;    /* the boot and the exchanges */
  std::uint64_t accesses = 0; /* the same */
  std::uint64_t bootTicks = 0;
  std::uint64_t longestExchangeTicks = 0;
  /* Empty when the case keeps the tables and the bounds; else why not. */
  std::vector<std::string> faults;
};

struct Sweep {
  std::string name;
  std::string summary;
  std::vector<CampaignCase> cases;
  std::vector<CaseResult> results; /* after runSweep */
};

struct SweepOptions {
  bool brief = false; /* fewer points per dimension: the test command's campaign */
};

/* The names of the sweeps, in the order they run. */
const std::vector<std::string> &sweepNames();

/* The cases of a sweep over the base; the reference run of the base gives the
   points (the calls it makes, the ticks of its steps), the base's stated
   expectation the row a fault that does not take effect leaves. Throws
   tools::UsageError for an unknown name or a base that does not state its
   whole row (status, service, hob, status-byte and exchange). */
Sweep makeSweep(const std::string &name, const RunDescription &base, const SweepOptions &options);

/* The bounds every case is held to, in ticks of the HPET. */
struct TimeBounds {
  std::uint64_t boot = 0;
  std::uint64_t exchange = 0;
};
/* The longest a boot and an exchange can take by the module's deadlines,
   stalls and retry counts. */
TimeBounds derivedTimeBounds();

/* "every step succeeds: EFI_SUCCESS, service, HOB, status byte 1; exchange
   EFI_SUCCESS" */
std::string rowText(const ExpectedRow &row);

void runSweep(Sweep &sweep, const TimeBounds &bounds);

} // namespace sim
