/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  What one successful SendAndReceive costs on the simulated platform: its
  register accesses, register by register, and the simulated time they take.

  The exchange runs on a platform as the start-up leaves it: the interface
  programmed and initialized, the timebase released (TimerConfig 0, counter
  stopped), an engine that is ready, has nothing in its buffer and answers at
  once with a reply of the length asked for, from an engine address that
  draws no flow-control message.
**/
#pragma once

#include "PeiBase.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace sim {

struct RegisterCount {
  std::string name;
  std::uint64_t reads = 0;
  std::uint64_t writes = 0;
};

struct ExchangeCosts {
  std::uint32_t requestLength = 0;
  std::uint32_t replyLength = 0;
  EFI_STATUS status = 0;
  /* In a fixed order: the four interface registers, PCI configuration,
     TimerConfig, then the HPET's registers. */
  std::vector<RegisterCount> registers;
  std::uint64_t total = 0;
  /* Accesses of the exchange that no register in the list above answered;
     0 for a module that touches nothing else. */
  std::uint64_t other = 0;
  std::uint64_t ticks = 0;

  const RegisterCount &at(const std::string &name) const;
};

/* Runs one SendAndReceive with a request of requestLength payload bytes and
   a reply of replyLength, and counts. */
ExchangeCosts measureExchange(std::uint32_t requestLength, std::uint32_t replyLength);

/* A table in Markdown, one row per exchange. */
void printCosts(std::ostream &out, const std::vector<ExchangeCosts> &rows);

/* The longest each operation can wait against a hostile engine (WorstCase.h),
   in ticks and in time at 14.31818 MHz, as a table in Markdown. */
void printWorstCases(std::ostream &out);

} // namespace sim
