/** @file
  engine-boot: boots the engine interface module on the simulated platform
  and prints a boot report. A named scenario describes the platform and what
  the boot should end with; options change the platform on top of it. After a
  boot that published the message service, the example consumer exchanges one
  message through it.

  Exit code: 0 when the boot ended as the scenario expects, 1 when it did not,
  2 for a usage error.
**/
#include "BootScenario.h"
#include "EngineInterfacePei.h"
#include "ExampleConsumer.h"
#include "Report.h"
#include "TraceOutput.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace sim {
namespace {

constexpr int EXIT_AS_EXPECTED = 0;
constexpr int EXIT_NOT_AS_EXPECTED = 1;
constexpr int EXIT_USAGE = 2;

/* A number in decimal or with a 0x prefix, at most `max`. */
std::uint64_t parseNumber(const std::string &text, std::uint64_t max, const std::string &what) {
  std::string_view digits = text;
  int base = 10;
  if (digits.starts_with("0x") || digits.starts_with("0X")) {
    digits.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value > max) {
    throw CLI::ValidationError(what, "'" + text + "' is not a number from 0 to " + std::to_string(max));
  }
  return value;
}

/* A tick count, or milliseconds with an "ms" suffix. */
std::uint64_t parseTick(const std::string &text) {
  if (text.ends_with("ms")) {
    const std::string number = text.substr(0, text.size() - 2);
    double ms = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), ms);
    if (number.empty() || error != std::errc() || end != number.data() + number.size() || ms < 0 ||
        ms > 1e9) {
      throw CLI::ValidationError("--firmware-status", "'" + text + "' is not a time");
    }
    return static_cast<std::uint64_t>(ms * HPET_FREQUENCY_HZ / 1000.0 + 0.5);
  }
  return parseNumber(text, UINT64_MAX, "--firmware-status");
}

/* "TICK=VALUE" or "VALUE" (from tick 0). */
FirmwareStatusStep parseFirmwareStep(const std::string &text) {
  const auto equals = text.find('=');
  if (equals == std::string::npos) {
    return {0, static_cast<std::uint32_t>(parseNumber(text, UINT32_MAX, "--firmware-status"))};
  }
  return {parseTick(text.substr(0, equals)),
          static_cast<std::uint32_t>(parseNumber(text.substr(equals + 1), UINT32_MAX, "--firmware-status"))};
}

std::vector<std::uint8_t> parsePayload(const std::string &text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ' && c != ':' && c != '-') {
      digits += c;
    }
  }
  if (digits.size() % 2 != 0 || digits.size() / 2 > MESSAGE_MAX_LENGTH) {
    throw CLI::ValidationError("--payload", "give up to 511 bytes as pairs of hex digits");
  }
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(parseNumber("0x" + digits.substr(i, 2), 0xFF, "--payload")));
  }
  return bytes;
}

const std::map<std::string, EFI_BOOT_MODE> &bootModes() {
  static const std::map<std::string, EFI_BOOT_MODE> modes = {
      {"full", BOOT_WITH_FULL_CONFIGURATION},
      {"minimal", BOOT_WITH_MINIMAL_CONFIGURATION},
      {"no-changes", BOOT_ASSUMING_NO_CONFIGURATION_CHANGES},
      {"s3", BOOT_ON_S3_RESUME},
      {"s4", BOOT_ON_S4_RESUME},
      {"s5", BOOT_ON_S5_RESUME},
      {"recovery", BOOT_IN_RECOVERY_MODE},
  };
  return modes;
}

void setEngineFault(EngineFaults &faults, const std::string &name) {
  if (name == "never-ready") {
    faults.neverReady = true;
  } else if (name == "reset-never-completes") {
    faults.resetNeverCompletes = true;
  } else if (name == "host-ready-never-reads-back") {
    faults.hostReadyNeverReadsBack = true;
  } else if (name == "host-buffer-never-drains") {
    faults.hostBufferNeverDrains = true;
  } else if (name == "engine-buffer-never-empties") {
    faults.engineBufferNeverEmpties = true;
  } else if (name == "overruns-depth") {
    faults.engineOverrunsDepth = true;
  } else if (name == "silent") {
    faults.silent = true;
  }
}

const std::vector<std::string> kEngineFaults = {"never-ready",
                                                "reset-never-completes",
                                                "host-ready-never-reads-back",
                                                "host-buffer-never-drains",
                                                "engine-buffer-never-empties",
                                                "overruns-depth",
                                                "silent"};

/* Overrides from the command line, applied on top of the scenario. */
struct Overrides {
  std::optional<std::string> setupEnable, s3Policy, setupSize, bootMode, auxStatus, descriptorSignature,
      timerConfig, hpetCounter, functionDisable, blockBase, hiddenFrom;
  std::optional<std::string> setup, engine;
  bool getBootModeFails = false;
  bool noDescriptor = false;
  bool hpetRunning = false;
  std::vector<std::string> firmwareStatus;
  std::vector<unsigned> failPool, failHob;
  std::vector<std::string> engineFaults;
};

void apply(const Overrides &o, BootScenario &s) {
  if (o.setup) {
    static const std::map<std::string, SetupStorage> storage = {{"stored", SetupStorage::Stored},
                                                                {"absent", SetupStorage::Absent},
                                                                {"unreadable", SetupStorage::Unreadable},
                                                                {"no-ppi", SetupStorage::NoPpi}};
    s.setup.storage = storage.at(*o.setup);
  }
  if (o.setupEnable) {
    s.setup.enable = static_cast<std::uint8_t>(parseNumber(*o.setupEnable, 0xFF, "--setup-enable"));
  }
  if (o.s3Policy) {
    s.setup.s3Policy = static_cast<std::uint8_t>(parseNumber(*o.s3Policy, 0xFF, "--s3-policy"));
  }
  if (o.setupSize) {
    s.setup.size = parseNumber(*o.setupSize, 65536, "--setup-size");
  }
  if (o.bootMode) {
    const auto named = bootModes().find(*o.bootMode);
    s.bootMode = named != bootModes().end()
                     ? named->second
                     : static_cast<EFI_BOOT_MODE>(parseNumber(*o.bootMode, 0xFF, "--boot-mode"));
  }
  if (o.getBootModeFails) {
    s.getBootModeStatus = EFI_DEVICE_ERROR;
  }
  if (!o.firmwareStatus.empty()) {
    s.firmwareStatus.clear();
    for (const std::string &step : o.firmwareStatus) {
      s.firmwareStatus.push_back(parseFirmwareStep(step));
    }
  }
  if (o.auxStatus) {
    s.auxFirmwareStatus = static_cast<std::uint32_t>(parseNumber(*o.auxStatus, UINT32_MAX, "--aux-status"));
  }
  if (o.engine) {
    s.enginePresent = *o.engine == "present";
  }
  if (o.hiddenFrom) {
    s.interfaceFaults.hiddenFromIdentificationRead =
        static_cast<unsigned>(parseNumber(*o.hiddenFrom, 1000000, "--interface-hidden-from"));
  }
  if (o.descriptorSignature) {
    s.descriptorPresent = true;
    s.descriptorSignature =
        static_cast<std::uint32_t>(parseNumber(*o.descriptorSignature, UINT32_MAX, "--descriptor-signature"));
  }
  if (o.noDescriptor) {
    s.descriptorPresent = false;
  }
  for (unsigned call : o.failPool) {
    s.poolFailures.calls.insert(call);
  }
  for (unsigned call : o.failHob) {
    s.hobFailures.calls.insert(call);
  }
  for (const std::string &fault : o.engineFaults) {
    setEngineFault(s.engineFaults, fault);
  }
  if (o.timerConfig) {
    s.timerConfig = static_cast<std::uint32_t>(parseNumber(*o.timerConfig, UINT32_MAX, "--timer-config"));
  }
  if (o.hpetRunning) {
    s.hpetCounterRunning = true;
  }
  if (o.hpetCounter) {
    s.hpetCounter = parseNumber(*o.hpetCounter, UINT64_MAX, "--hpet-counter");
  }
  if (o.functionDisable) {
    s.functionDisable =
        static_cast<std::uint32_t>(parseNumber(*o.functionDisable, UINT32_MAX, "--function-disable"));
  }
  if (o.blockBase) {
    s.blockBaseRegister = static_cast<std::uint32_t>(parseNumber(*o.blockBase, UINT32_MAX, "--block-base"));
  }
}

ExchangeReport exchange(SimulatedBoot &boot, const std::vector<std::uint8_t> &payload,
                        std::uint32_t capacity) {
  /* A request from host address 0x00 to engine address 0x07. */
  constexpr UINT8 ENGINE_ADDRESS = 0x07;
  constexpr UINT8 HOST_ADDRESS = 0x00;
  ExchangeReport report;
  report.requestPayload = payload;
  report.replyCapacity = capacity;
  EXAMPLE_EXCHANGE result{};
  report.cost = boot.measure([&](CONST EFI_PEI_SERVICES **services) {
    report.status = ExampleConsumerExchange(services, ENGINE_ADDRESS, HOST_ADDRESS, payload.data(),
                                            static_cast<UINT32>(payload.size()), capacity, &result);
  });
  report.requestHeader = result.Request;
  report.replyLength = result.ReplyLength;
  if (report.status == EFI_SUCCESS || report.status == EFI_BUFFER_TOO_SMALL) {
    report.replyHeader = result.Reply;
  }
  if (report.status == EFI_SUCCESS) {
    report.replyPayload.assign(result.ReplyPayload, result.ReplyPayload + result.ReplyLength);
  }
  return report;
}

int run(int argc, char **argv) {
  CLI::App app{
      "Boots the engine interface module on the simulated platform and prints a boot report.\n"
      "Exit code: 0 when the boot ends as the scenario expects, 1 when it does not, 2 for a usage error.",
      "engine-boot"};
  app.set_help_all_flag("--help-all");

  std::string scenarioName = "default";
  bool listScenarios = false;
  bool trace = false;
  bool noExchange = false;
  std::string payloadText = "01 02 03 04";
  unsigned replyCapacity = 64;
  Overrides o;

  const CLI::Validator knownScenario(
      [](std::string &name) {
        return findScenario(name) != nullptr ? std::string()
                                             : "no scenario named " + name + " (see --list-scenarios)";
      },
      "");
  app.add_option("--scenario,-s", scenarioName,
                 "The platform and its expected outcome (see --list-scenarios)")
      ->type_name("NAME")
      ->check(knownScenario)
      ->capture_default_str();
  app.add_flag("--list-scenarios", listScenarios, "List the named scenarios with their expected outcome");
  app.add_flag("--trace", trace, "Print the register trace (poll loops collapsed)");

  auto *setupGroup = app.add_option_group("Setup variable and boot mode");
  setupGroup->add_option("--setup", o.setup, "How \"Setup\" is stored")
      ->check(CLI::IsMember({"stored", "absent", "unreadable", "no-ppi"}));
  setupGroup->add_option("--setup-enable", o.setupEnable, "Enable byte at offset 966 (only 1 enables)")
      ->type_name("N");
  setupGroup->add_option("--s3-policy", o.s3Policy, "S3 policy byte at offset 986")->type_name("N");
  setupGroup
      ->add_option("--setup-size", o.setupSize, "Bytes stored in \"Setup\" (987 to 1110 hold both bytes)")
      ->type_name("N");
  setupGroup
      ->add_option("--boot-mode", o.bootMode, "full, minimal, no-changes, s3, s4, s5, recovery or a number")
      ->type_name("MODE");
  setupGroup->add_flag("--boot-mode-fails", o.getBootModeFails, "GetBootMode fails with EFI_DEVICE_ERROR");

  auto *engineGroup = app.add_option_group("Engine and chipset");
  engineGroup->add_option("--engine", o.engine, "The engine interface function present or absent")
      ->check(CLI::IsMember({"present", "absent"}));
  engineGroup
      ->add_option("--firmware-status", o.firmwareStatus,
                   "FirmwareStatus over time: VALUE from tick 0, then TICK=VALUE or 2.5ms=VALUE; replaces "
                   "the scenario's")
      ->type_name("[TICK=]VALUE")
      ->take_all();
  engineGroup->add_option("--aux-status", o.auxStatus, "AuxFirmwareStatus")->type_name("N");
  engineGroup->add_option("--engine-fault", o.engineFaults, "Engine fault, repeatable")
      ->check(CLI::IsMember(kEngineFaults))
      ->take_all();
  engineGroup
      ->add_option("--interface-hidden-from", o.hiddenFrom,
                   "Hide the interface from this identification read on (1 = the first)")
      ->type_name("N");
  engineGroup
      ->add_option("--descriptor-signature", o.descriptorSignature, "Flash descriptor dword at selector 0")
      ->type_name("N");
  engineGroup->add_flag("--no-descriptor", o.noDescriptor, "No flash descriptor at all (reads all ones)");
  engineGroup->add_option("--block-base", o.blockBase, "BlockBaseRegister (bits 3:0 are dropped)")
      ->type_name("N");
  engineGroup->add_option("--function-disable", o.functionDisable, "FunctionDisable before the boot")
      ->type_name("N");
  engineGroup->add_option("--timer-config", o.timerConfig, "TimerConfig before the boot")->type_name("N");
  engineGroup->add_flag("--hpet-running", o.hpetRunning, "The HPET counter runs before the boot");
  engineGroup->add_option("--hpet-counter", o.hpetCounter, "The HPET counter value before the boot")
      ->type_name("N");

  auto *peiGroup = app.add_option_group("PEI Foundation");
  peiGroup->add_option("--fail-pool", o.failPool, "Fail this AllocatePool call (1 = the first), repeatable")
      ->check(CLI::PositiveNumber);
  peiGroup->add_option("--fail-hob", o.failHob, "Fail this CreateHob call (1 = the first), repeatable")
      ->check(CLI::PositiveNumber);

  auto *consumerGroup = app.add_option_group("Consumer exchange");
  consumerGroup->add_option("--payload", payloadText, "Request payload in hex bytes")
      ->type_name("HEX")
      ->capture_default_str();
  consumerGroup->add_option("--reply-capacity", replyCapacity, "Reply payload capacity in bytes")
      ->check(CLI::Range(0u, MESSAGE_MAX_LENGTH))
      ->capture_default_str();
  consumerGroup->add_flag("--no-exchange", noExchange, "Do not exchange a message after the boot");

  trace::TraceOutput traceOutput;
  traceOutput.addOptions(app);

  BootScenario scenario;
  std::vector<std::uint8_t> payload;
  try {
    app.parse(argc, argv);
    if (listScenarios) {
      printScenarioList(std::cout);
      return EXIT_AS_EXPECTED;
    }
    scenario = *findScenario(scenarioName);
    apply(o, scenario);
    payload = parsePayload(payloadText);
  } catch (const CLI::ParseError &e) {
    const int code = app.exit(e);
    return code == 0 ? EXIT_AS_EXPECTED : EXIT_USAGE;
  }
  if (!traceOutput.open(std::cerr)) {
    return EXIT_USAGE;
  }

  printPlatform(std::cout, scenario);
  SimulatedBoot boot(scenario, EngineInterfacePeiEntry);
  const BootResult &result = boot.run();
  printBootReport(std::cout, result);

  std::optional<ExchangeReport> exchanged;
  if (result.service && !noExchange) {
    exchanged = exchange(boot, payload, replyCapacity);
    printExchange(std::cout, *exchanged);
  }
  if (trace) {
    std::cout << "\nRegister trace: the boot's " << result.accesses << " accesses";
    if (exchanged) {
      std::cout << ", then the exchange's " << exchanged->cost.accesses;
    }
    std::cout << "\n";
    boot.printTrace(std::cout);
  }

  std::optional<trace::ExchangeSpan> exchangeSpan;
  if (exchanged) {
    exchangeSpan = trace::ExchangeSpan{exchanged->status, exchanged->cost.accesses, exchanged->cost.ticks};
  }
  if (!traceOutput.write(boot, result, exchangeSpan, "engine-boot, scenario " + scenario.name, std::cerr)) {
    return EXIT_USAGE;
  }

  const std::vector<std::string> mismatches = checkExpectation(scenario.expect, result);
  printVerdict(std::cout, scenario, mismatches);
  return mismatches.empty() ? EXIT_AS_EXPECTED : EXIT_NOT_AS_EXPECTED;
}

} // namespace
} // namespace sim

int main(int argc, char **argv) {
  return sim::run(argc, argv);
}
