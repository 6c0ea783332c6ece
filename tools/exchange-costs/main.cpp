/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  exchange-costs: prints the register accesses and the simulated time of a
  successful SendAndReceive for a few message lengths, then the worst case
  of each operation against a hostile engine.

    exchange-costs            request and reply of 0, 8, 64 and 511 bytes
    exchange-costs 5 100      request and reply of 5, then of 100 bytes
**/
#include "Bus.h"
#include "CommandLine.h"
#include "ExchangeCosts.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char **argv) {
  tools::CommandLine commandLine{
      "Prints the register accesses and simulated time of a successful SendAndReceive.", "exchange-costs",
      "0 when every exchange succeeded within the register map, 1 when one did not, 2 "
      "for bad input or a table that could not be written."};
  std::vector<std::string> texts;
  commandLine.add("LENGTH", texts, "Request and reply payload bytes, 0 to 511 (default 0 8 64 511)");
  tools::ReportOutput output;
  output.addOption(commandLine);
  if (const auto code = commandLine.parse(argc, argv)) {
    return *code;
  }
  std::vector<std::uint32_t> lengths;
  try {
    for (const std::string &text : texts) {
      lengths.push_back(static_cast<std::uint32_t>(tools::parseNumber(text, 511, "LENGTH")));
    }
    output.check();
  } catch (const tools::UsageError &e) {
    return tools::usageError(commandLine, e.what());
  }
  if (lengths.empty()) {
    lengths = {0, 8, 64, 511};
  }

  std::vector<sim::ExchangeCosts> rows;
  bool ok = true;
  for (std::uint32_t length : lengths) {
    rows.push_back(sim::measureExchange(length, length));
    ok = ok && rows.back().status == EFI_SUCCESS && rows.back().other == 0;
  }
  std::ostream *out = nullptr;
  try {
    out = &output.stream();
  } catch (const tools::UsageError &e) {
    return tools::usageError(commandLine, e.what());
  }
  *out << "Successful SendAndReceive, accesses as reads/writes per register; an access costs "
       << sim::Bus::DEFAULT_ACCESS_COST << " ticks of 14.31818 MHz.\n\n";
  sim::printCosts(*out, rows);
  *out << "\nThe longest each operation can wait against a hostile engine, with the counter running: every "
          "deadline and stall on its longest path, at 14.31818 MHz.\n\n";
  sim::printWorstCases(*out);
  return tools::finishRun(commandLine, output, ok ? tools::EXIT_AS_EXPECTED : tools::EXIT_NOT_AS_EXPECTED);
}
