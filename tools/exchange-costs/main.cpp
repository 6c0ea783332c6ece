/** @file
  exchange-costs: prints the register accesses and the simulated time of a
  successful SendAndReceive for a few message lengths, then the worst case
  of each operation against a hostile engine.

    exchange-costs            request and reply of 0, 8, 64 and 511 bytes
    exchange-costs 5 100      request and reply of 5, then of 100 bytes
**/
#include "Bus.h"
#include "ExchangeCosts.h"

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char **argv) {
  std::vector<std::uint32_t> lengths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    char *end = nullptr;
    const unsigned long value = std::strtoul(arg.c_str(), &end, 10);
    if (arg.empty() || *end != '\0' || value > 511) {
      std::cerr << "usage: exchange-costs [LENGTH...]   (payload bytes, 0 to 511; default 0 8 64 511)\n";
      return 2;
    }
    lengths.push_back(static_cast<std::uint32_t>(value));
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
  std::cout << "Successful SendAndReceive, accesses as reads/writes per register; an access costs "
            << sim::Bus::DEFAULT_ACCESS_COST << " ticks of 14.31818 MHz.\n\n";
  sim::printCosts(std::cout, rows);
  std::cout
      << "\nThe longest each operation can wait against a hostile engine, with the counter running: every "
         "deadline and stall on its longest path, at 14.31818 MHz.\n\n";
  sim::printWorstCases(std::cout);
  return ok ? 0 : 1;
}
