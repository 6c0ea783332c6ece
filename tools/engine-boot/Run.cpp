/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  A run of engine-boot: the boot, the timed faults, the consumer's
  exchanges, and the comparison with the expectation.
**/
#include "Run.h"

#include "EngineInterfacePei.h"
#include "EngineMessagePpi.h"
#include "Platform.h"

#include <algorithm>
#include <cstdio>

namespace sim {
namespace {

const EFI_GUID kServiceGuid = ENGINE_MESSAGE_PPI_GUID;
const EFI_GUID kStatusPpiGuid = ENGINE_STARTUP_STATUS_PPI_GUID;

/* A request from host address 0x00 to engine address 0x07. */
constexpr UINT8 ENGINE_ADDRESS = 0x07;
constexpr UINT8 HOST_ADDRESS = 0x00;

ExchangeReport exchange(SimulatedBoot &boot, const ConsumerExchange &consumer) {
  ExchangeReport report;
  report.requestPayload = consumer.payload;
  report.replyCapacity = consumer.replyCapacity;
  report.startTick = boot.platform().clock().now();
  EXAMPLE_EXCHANGE result{};
  report.cost = boot.measure([&](CONST EFI_PEI_SERVICES **services) {
    report.status = ExampleConsumerExchange(services, ENGINE_ADDRESS, HOST_ADDRESS, consumer.payload.data(),
                                            static_cast<UINT32>(consumer.payload.size()),
                                            consumer.replyCapacity, &result);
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

std::string hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

std::string statusText(EFI_STATUS status) {
  return std::string(statusName(status)) + " (" + hex32(statusCode32(status)) + ")";
}

std::string yesNo(bool value, const char *yes, const char *no) {
  return value ? yes : no;
}

} // namespace

std::span<const ENGINE_FAULT_ROW> engineFaultKinds() {
  return ENGINE_FAULT_TABLE;
}

const ENGINE_FAULT_ROW *findEngineFault(std::string_view name) {
  for (const ENGINE_FAULT_ROW &row : engineFaultKinds()) {
    if (name == row.Name) {
      return &row;
    }
  }
  return nullptr;
}

const char *engineFaultName(EngineFaultKind kind) {
  return kind < ENGINE_FAULT_KINDS ? ENGINE_FAULT_TABLE[kind].Name : "?";
}

std::optional<EFI_STATUS> parseStatus(std::string_view text) {
  static const EFI_STATUS known[] = {
      EFI_SUCCESS,          EFI_INVALID_PARAMETER, EFI_UNSUPPORTED,  EFI_BAD_BUFFER_SIZE,
      EFI_BUFFER_TOO_SMALL, EFI_NOT_READY,         EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES,
      EFI_NOT_FOUND,        EFI_NO_RESPONSE,       EFI_TIMEOUT};
  for (EFI_STATUS status : known) {
    if (text == statusName(status)) {
      return status;
    }
  }
  return std::nullopt;
}

Run::Run(const RunDescription &d) : boot_(d.scenario, EngineInterfacePeiEntry) {
  for (const TimedEngineFault &fault : d.timedFaults) {
    if (fault.tick) {
      const EngineFaultKind kind = fault.kind;
      boot_.platform().clock().at(*fault.tick, [this, kind] { boot_.engine().faults()[kind] = true; });
    }
  }
  if (d.engineResetRequest) {
    boot_.engine().requestReset();
  }
  outcome_.boot = boot_.run();
  if (outcome_.boot.service) {
    for (unsigned i = 0; i < d.consumer.count; ++i) {
      if (i == 0) {
        for (const TimedEngineFault &fault : d.timedFaults) {
          if (!fault.tick) {
            boot_.engine().faults()[fault.kind] = true;
          }
        }
      }
      outcome_.exchanges.push_back(exchange(boot_, d.consumer));
    }
  }
  outcome_.endTick = boot_.platform().clock().now();
  outcome_.endAccesses = boot_.platform().bus().accessCount();

  const ScriptableEngine &engine = boot_.engine();
  EngineSide &side = outcome_.engine;
  side.messagesReceived = engine.received().size();
  side.resets = engine.resets();
  side.discardedHostEntries = engine.discardedHostEntries();
  side.hostEntriesWaiting = engine.hostFilled();
  side.engineEntriesWaiting = engine.engineFilled();
  side.repliesWaiting = engine.pendingReplyDwords();
  side.violations = engine.violations();
  compare(d.expect, outcome_);
}

void compare(const Expectation &e, RunOutcome &o) {
  const BootResult &r = o.boot;
  auto add = [&o](std::string what, std::string expected, std::string actual, const Stated &source) {
    const bool met = expected == actual;
    if (!met) {
      o.mismatches.push_back(what + ": " + actual + ", expected " + expected + " (" + source.where + ")");
    }
    o.comparisons.push_back({std::move(what), std::move(expected), std::move(actual), source.where, met});
  };
  if (e.status) {
    add("status", statusText(e.status->value), statusText(r.status), e.status->source);
  }
  if (e.service) {
    add("service", yesNo(e.service->value, "published", "not published"),
        yesNo(r.service, "published", "not published"), e.service->source);
  }
  if (e.statusHob) {
    add("hob", yesNo(e.statusHob->value, "created", "not created"),
        yesNo(r.statusHob.has_value(), "created", "not created"), e.statusHob->source);
  }
  if (e.statusByte) {
    add("status-byte", std::to_string(e.statusByte->value),
        r.statusByte ? std::to_string(*r.statusByte) : std::string("no status PPI"), e.statusByte->source);
  }
  if (e.functionDisable) {
    add("function-disable", hex32(e.functionDisable->value), hex32(r.hardware.functionDisable),
        e.functionDisable->source);
  }
  if (e.exchange) {
    const auto text = [](const std::optional<EFI_STATUS> &status) {
      return status ? statusText(*status) : std::string("no exchange");
    };
    /* Every exchange of the run must end as expected; the first that does
       not is the one reported. */
    std::optional<EFI_STATUS> actual;
    for (const ExchangeReport &x : o.exchanges) {
      actual = x.status;
      if (!e.exchange->value || x.status != *e.exchange->value) {
        break;
      }
    }
    add("exchange", text(e.exchange->value), text(actual), e.exchange->source);
  }

  const auto statusPpis = std::ranges::count_if(
      r.installed, [](const InstalledPpi &p) { return sameGuid(p.guid, kStatusPpiGuid); });
  if (statusPpis != 1) {
    o.mismatches.push_back("the status PPI was installed " + std::to_string(statusPpis) +
                           " times, expected once");
  }
  const auto services = std::ranges::count_if(
      r.installed, [](const InstalledPpi &p) { return sameGuid(p.guid, kServiceGuid); });
  if (services > 1) {
    o.mismatches.push_back("the message service was installed " + std::to_string(services) + " times");
  }
  if (r.unmapped != 0) {
    o.mismatches.push_back(std::to_string(r.unmapped) + " register accesses outside the map");
  }
}

} // namespace sim
