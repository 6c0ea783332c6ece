/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The boot report of engine-boot: the platform as booted, the steps reached
  with their simulated time, the outcome, what was published, the hardware
  left behind, the consumer's exchanges through the service, what the engine
  saw, and each compared part of the expectation with the verdict. As text
  for people, and as one JSON document for programs (its shape is in
  docs/simulated-boot.md; field names stay as they are).
**/
#pragma once

#include "Run.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace sim {

/* A dword as "0x%08X", and a status as its name with its 32-bit code,
   "EFI_NO_RESPONSE (0x80000010)": as the reports and the verdict show them. */
std::string hex32(std::uint32_t value);
std::string statusText(EFI_STATUS status);

void printPlatform(std::ostream &out, const RunDescription &run);
void printBootReport(std::ostream &out, const BootResult &result);
/* `number` counts the exchanges of the run from 1. */
void printExchange(std::ostream &out, const ExchangeReport &exchange, unsigned number);
void printEngineSide(std::ostream &out, const EngineSide &engine);
/* Each compared part of the expectation, and the verdict line. */
void printVerdict(std::ostream &out, const RunDescription &run, const RunOutcome &outcome);
/* One line per scenario: name, expected status, service, HOB, summary. */
void printScenarioList(std::ostream &out, const std::vector<RunDescription> &runs);

/* The whole report as one JSON document. */
nlohmann::ordered_json jsonReport(const RunDescription &run, const RunOutcome &outcome);
nlohmann::ordered_json jsonScenarioList(const std::vector<RunDescription> &runs);

} // namespace sim
