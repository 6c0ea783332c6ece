/** @file
  The boot report of engine-boot: the platform as booted, the steps reached
  with their simulated time, the outcome, what was published, the hardware
  left behind, and the consumer's exchange through the service.
**/
#pragma once

#include "BootScenario.h"

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <vector>

namespace sim {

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
};

void printPlatform(std::ostream &out, const BootScenario &scenario);
void printBootReport(std::ostream &out, const BootResult &result);
void printExchange(std::ostream &out, const ExchangeReport &exchange);
/* The verdict line; `mismatches` as checkExpectation gives them. */
void printVerdict(std::ostream &out, const BootScenario &scenario,
                  const std::vector<std::string> &mismatches);
void printScenarioList(std::ostream &out);

} // namespace sim
