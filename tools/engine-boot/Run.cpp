/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  A run of engine-boot: the boot, the timed faults, the consumer's
  exchanges, and the comparison with the expectation.
**/
#include "Run.h"

#include "EngineInterfacePei.h"
#include "EngineMessagePpi.h"
#include "Platform.h"
#include "Report.h"

#include <algorithm>
#include <cstdio>

namespace sim {
namespace {

// Boots the engine module on a simulated platform, makes the consumer's exchanges through the
// published service and judges the result. The Run constructor does all of it in order: it arms
// the timed faults, boots, makes the exchanges, collects the engine's counters and calls compare.
// compare reads the boot result and the exchanges from the same RunOutcome and appends its
// comparisons and mismatches to it, so it has to come last. The small lookups between them turn
// fault and status names into values and back.
const EFI_GUID kServiceGuid = ENGINE_MESSAGE_PPI_GUID;
const EFI_GUID kStatusPpiGuid = ENGINE_STARTUP_STATUS_PPI_GUID;

/* A request from host address 0x00 to engine address 0x07. */
constexpr UINT8 ENGINE_ADDRESS = 0x07;
constexpr UINT8 HOST_ADDRESS = 0x00;

// The start tick is read before measure runs the call, so it marks the moment the request begins.
// What is copied afterwards depends on the status: the request header and reply length are taken
// with every status, the reply header and payload only where the status vouches for them.
ExchangeReport exchange(SimulatedBoot &boot, const ConsumerExchange &consumer) {
  ExchangeReport report;
  report.requestPayload = consumer.payload;
  report.replyCapacity = consumer.replyCapacity;
  report.startTick = boot.platform().clock().now();
  // Zeroed first, because the request header and reply length are read below even when the call
  // fails; fields the consumer leaves unwritten then show as 0.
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
  // With EFI_BUFFER_TOO_SMALL the length is still reported but the payload stays empty.
  if (report.status == EFI_SUCCESS) {
    report.replyPayload.assign(result.ReplyPayload, result.ReplyPayload + result.ReplyLength);
  }
  return report;
}

std::string yesNo(bool value, const char *yes, const char *no) {
  return value ? yes : no;
}

} // namespace

std::span<const ENGINE_FAULT_ROW> engineFaultKinds() {
  return ENGINE_FAULT_TABLE;
}

// The match is exact, including case. The pointer leads into the fault table itself, so the caller
// does not free it; an unknown name gives null.
const ENGINE_FAULT_ROW *findEngineFault(std::string_view name) {
  for (const ENGINE_FAULT_ROW &row : engineFaultKinds()) {
    if (name == row.Name) {
      return &row;
    }
  }
  return nullptr;
}

// The kind is used as the row index, so the rows of the table must stand in the order of the
// enumeration. A kind past the end gives "?" instead of reading beyond the table.
const char *engineFaultName(EngineFaultKind kind) {
  return kind < ENGINE_FAULT_KINDS ? ENGINE_FAULT_TABLE[kind].Name : "?";
}

// The spelling comes from statusName, so no second list of names has to be kept in step here. A
// status must be in the array for its name to be recognised, and the match is exact.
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

// Faults with a tick are put on the clock before the boot, so that they can strike while the
// module is starting. Those without one are left for the first exchange. The clock callbacks hold
// this object's address, so a Run must stay where it was constructed.
Run::Run(const RunDescription &d) : boot_(d.scenario, EngineInterfacePeiEntry) {
  for (const TimedEngineFault &fault : d.timedFaults) {
    if (fault.tick) {
      // Copied out so that the callback does not refer to the description, which may be gone when
      // the tick comes.
      const EngineFaultKind kind = fault.kind;
      boot_.platform().clock().at(*fault.tick, [this, kind] { boot_.engine().faults()[kind] = true; });
    }
  }
  if (d.engineResetRequest) {
    boot_.engine().requestReset();
  }
  outcome_.boot = boot_.run();
  // Without a published service there is nothing to call: the list of exchanges stays empty, and
  // compare treats that as "no exchange".
  if (outcome_.boot.service) {
    for (unsigned i = 0; i < d.consumer.count; ++i) {
      // Switched on just before the first exchange, so the boot runs without these faults. Nothing
      // here switches them off again, so they are still set when later exchanges start.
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

namespace {

/* Each exchange against its own expectation, else the one for every
   exchange; an exchange expected but not made is compared with nothing.
   One exchange is "exchange", several "exchange N". */
template <typename Add> void compareExchanges(const Expectation &e, const RunOutcome &o, Add &add) {
  const auto text = [](const std::optional<EFI_STATUS> &status) {
    return status ? statusText(*status) : std::string("no exchange");
  };
  // The values decide whether a part is met; the texts are only for reading. A missing exchange
  // becomes Nothing, which differs from every status by its kind, even from EFI_SUCCESS with its
  // value 0.
  const auto value = [](const std::optional<EFI_STATUS> &status) {
    return status ? ComparedValue{ComparedValue::Kind::Status, *status} : ComparedValue{};
  };
  if (e.exchange && !e.exchange->value) {
    /* None to be made: the run is held to having made none. */
    const std::optional<EFI_STATUS> first =
        o.exchanges.empty() ? std::nullopt : std::optional<EFI_STATUS>(o.exchanges.front().status);
    add("exchange", text(std::nullopt), text(first), e.exchange->source, ComparedValue{}, value(first));
    return;
  }
  // Covers both the exchanges made and those stated. With one made and exchange 3 stated, count is
  // 3, so the missing third is compared too; the map is ordered, so its last key is the highest
  // number.
  std::size_t count = o.exchanges.size();
  if (!e.exchangeAt.empty()) {
    count = std::max<std::size_t>(count, e.exchangeAt.rbegin()->first);
  }
  // The loop below would run zero times here and the stated status would go unchecked, so the lack
  // of any exchange is recorded as one unmet comparison.
  if (count == 0 && e.exchange) {
    add("exchange", text(e.exchange->value), text(std::nullopt), e.exchange->source, value(e.exchange->value),
        ComparedValue{});
    return;
  }
  const bool several = count > 1 || !e.exchangeAt.empty();
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned number = static_cast<unsigned>(i + 1);
    std::optional<EFI_STATUS> expected;
    const Stated *source = nullptr;
    if (const auto at = e.exchangeAt.find(number); at != e.exchangeAt.end()) {
      expected = at->second.value;
      source = &at->second.source;
    } else if (e.exchange) {
      expected = e.exchange->value;
      source = &e.exchange->source;
    } else {
      continue;
    }
    const std::optional<EFI_STATUS> actual =
        i < o.exchanges.size() ? std::optional<EFI_STATUS>(o.exchanges[i].status) : std::nullopt;
    add(several ? "exchange " + std::to_string(number) : std::string("exchange"), text(expected),
        text(actual), *source, value(expected), value(actual), number);
  }
}

} // namespace

// Results are appended without clearing, so an outcome should be compared once. The stated parts
// go through add; the rules that hold for any boot follow and leave only mismatches, with no
// comparison entry.
void compare(const Expectation &e, RunOutcome &o) {
  const BootResult &r = o.boot;
  using Kind = ComparedValue::Kind;
  const auto statusValue = [](EFI_STATUS value) { return ComparedValue{Kind::Status, value}; };
  const auto yesNoValue = [](bool value) { return ComparedValue{Kind::YesNo, value ? 1u : 0u}; };
  const auto numberValue = [](std::uint64_t value) { return ComparedValue{Kind::Number, value}; };
  auto add = [&o](std::string what, std::string expected, std::string actual, const Stated &source,
                  ComparedValue expectedValue, ComparedValue actualValue,
                  std::optional<unsigned> exchange = std::nullopt) {
    const bool met = expectedValue == actualValue;
    if (!met) {
      // Built before the strings are moved into the comparison below. It reads, for example,
      // "service: not published, expected published (--expect on the command line)".
      o.mismatches.push_back(what + ": " + actual + ", expected " + expected + " (" + source.where + ")");
    }
    o.comparisons.push_back({std::move(what), std::move(expected), std::move(actual), source.where, met,
                             expectedValue, actualValue, exchange});
  };
  if (e.status) {
    add("status", statusText(e.status->value), statusText(r.status), e.status->source,
        statusValue(e.status->value), statusValue(r.status));
  }
  if (e.service) {
    add("service", yesNo(e.service->value, "published", "not published"),
        yesNo(r.service, "published", "not published"), e.service->source, yesNoValue(e.service->value),
        yesNoValue(r.service));
  }
  if (e.statusHob) {
    add("hob", yesNo(e.statusHob->value, "created", "not created"),
        yesNo(r.statusHob.has_value(), "created", "not created"), e.statusHob->source,
        yesNoValue(e.statusHob->value), yesNoValue(r.statusHob.has_value()));
  }
  // A missing status PPI gives Nothing rather than the number 0, so an expected byte of 0 is not
  // met by its absence.
  if (e.statusByte) {
    add("status-byte", std::to_string(e.statusByte->value),
        r.statusByte ? std::to_string(*r.statusByte) : std::string("no status PPI"), e.statusByte->source,
        numberValue(e.statusByte->value), r.statusByte ? numberValue(*r.statusByte) : ComparedValue{});
  }
  if (e.functionDisable) {
    add("function-disable", hex32(e.functionDisable->value), hex32(r.hardware.functionDisable),
        e.functionDisable->source, numberValue(e.functionDisable->value),
        numberValue(r.hardware.functionDisable));
  }
  compareExchanges(e, o, add);
  const auto statusPpis = std::ranges::count_if(
      r.installed, [](const InstalledPpi &p) { return sameGuid(p.guid, kStatusPpiGuid); });
  if (statusPpis != 1) {
    o.mismatches.push_back("the status PPI was installed " + std::to_string(statusPpis) +
                           " times, expected once");
  }
  const auto services = std::ranges::count_if(
      r.installed, [](const InstalledPpi &p) { return sameGuid(p.guid, kServiceGuid); });
  // None is allowed, since a boot may end without publishing the service; whether it should be
  // there is for the stated expectation.
  if (services > 1) {
    o.mismatches.push_back("the message service was installed " + std::to_string(services) + " times");
  }
  if (r.unmapped != 0) {
    o.mismatches.push_back(std::to_string(r.unmapped) + " register accesses outside the map");
  }
}

} // namespace sim
