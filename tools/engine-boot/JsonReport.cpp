/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The boot report as one JSON document, written with nlohmann::json.
  Register values, ticks and counts are JSON numbers; a status is its name
  and its 32-bit code; absent things are null. docs/simulated-boot.md shows the
  shape.
**/
#include "CommandLineValues.h"
#include "Report.h"

#include "VirtualClock.h"

namespace sim {
namespace {

using json = nlohmann::ordered_json;

// Turns finished run data into two JSON documents: the full report of one run and the list of
// scenarios. The small helpers convert one piece each (a status, a point in time, the platform, an
// exchange), and jsonReport nests their results beside the run's own lists. They keep no state and
// write to no stream; each builds a fresh value from its arguments. The type is ordered_json, so
// keys appear in the order the code writes them, and moving a line here moves it in the output.
json status(EFI_STATUS value) {
  return {{"name", std::string(statusName(value))}, {"code", statusCode32(value)}};
}

/* A compared value: a status as everywhere, yes or no, a number, or null. */
json compared(const ComparedValue &v) {
  // The kind alone decides the JSON type, since all kinds share one numeric field: a value of 1
  // becomes true as YesNo and 1 as Number. Nothing leaves the switch for the null below.
  switch (v.kind) {
  case ComparedValue::Kind::Status:
    return status(static_cast<EFI_STATUS>(v.value));
  case ComparedValue::Kind::YesNo:
    return v.value != 0;
  case ComparedValue::Kind::Number:
    return v.value;
  case ComparedValue::Kind::Nothing:
    break;
  }
  return nullptr;
}

// Callers add their own keys to the object returned here, so a boot step comes out flat, with tick
// and ms first and then what and accesses_before.
json time(std::uint64_t ticks) {
  return {{"tick", ticks}, {"ms", ticksToMilliseconds(ticks)}};
}

// Without a default case, a compiler can warn when an enumerator is added and not named here; the
// "?" is reached only by a value outside those listed.
const char *storageName(SetupStorage storage) {
  switch (storage) {
  case SetupStorage::Stored:
    return "stored";
  case SetupStorage::Absent:
    return "absent";
  case SetupStorage::Unreadable:
    return "unreadable";
  case SetupStorage::NoPpi:
    return "no-ppi";
  }
  return "?";
}

// Faults in force from the start come first, then the timed ones. The "from" key says how to read
// "tick": 0 for "start", a number for "tick", null for "exchange". A kind that is both set from
// the start and timed is listed twice.
json faults(const RunDescription &run) {
  json list = json::array();
  for (const ENGINE_FAULT_ROW &info : engineFaultKinds()) {
    // The scenario's table is indexed by Kind, not by the row's position, so the output follows
    // the order of the rows.
    if (run.scenario.engineFaults[info.Kind]) {
      list.push_back({{"name", info.Name}, {"from", "start"}, {"tick", 0}});
    }
  }
  for (const TimedEngineFault &t : run.timedFaults) {
    list.push_back({{"name", engineFaultName(t.kind)},
                    {"from", t.tick ? "tick" : "exchange"},
                    {"tick", t.tick ? json(*t.tick) : json(nullptr)}});
  }
  return list;
}

json platform(const RunDescription &run) {
  const BootScenario &s = run.scenario;
  // Starting from json::array() makes an empty list print as [] where a default json value would
  // print as null.
  json steps = json::array();
  for (const FirmwareStatusStep &step : s.firmwareStatus) {
    json entry = time(step.tick);
    entry["value"] = step.value;
    steps.push_back(entry);
  }
  // nlohmann::json reads a brace list as an object when each element is a pair that starts with a
  // string, and as an array otherwise, so the nesting of braces decides the shape. Where a value
  // may be missing, both branches of the conditional are wrapped in json(), because a number and
  // nullptr have no common type.
  return {
      {"block_base_register", s.blockBaseRegister},
      {"chipset_control", s.chipsetControl},
      {"function_disable", s.functionDisable},
      {"timer_config", s.timerConfig},
      {"hpet_running", s.hpetCounterRunning},
      {"hpet_counter", s.hpetCounter},
      {"access_cost_ticks", s.accessCost},
      {"flash_descriptor",
       {{"present", s.descriptorPresent},
        {"signature", s.descriptorPresent ? json(s.descriptorSignature) : json(nullptr)}}},
      {"engine_present", s.enginePresent},
      {"interface_hidden_from_identification_read",
       s.interfaceFaults.hiddenFromIdentificationRead ? json(*s.interfaceFaults.hiddenFromIdentificationRead)
                                                      : json(nullptr)},
      {"firmware_status", steps},
      {"aux_firmware_status", s.auxFirmwareStatus},
      {"engine_faults", faults(run)},
      {"engine_reset_request", run.engineResetRequest},
      {"host_depth", s.engine.hostDepth},
      {"engine_depth", s.engine.engineDepth},
      {"setup",
       {{"storage", storageName(s.setup.storage)},
        {"size", s.setup.size},
        {"enable", s.setup.enable},
        {"s3_policy", s.setup.s3Policy}}},
      {"boot_mode", s.bootMode},
      {"get_boot_mode_status", status(s.getBootModeStatus)},
      {"pool_failures", s.poolFailures.calls},
      {"hob_failures", s.hobFailures.calls},
  };
}

json published(const BootResult &r) {
  json installations = json::array();
  for (const InstalledPpi &ppi : r.installed) {
    json entry = time(ppi.tick);
    entry["name"] = ppi.name;
    entry["guid"] = formatGuid(ppi.guid);
    installations.push_back(entry);
  }
  // Stays null when the boot created no status HOB.
  json hob = nullptr;
  if (r.statusHob) {
    hob = {{"length", r.statusHob->size()}, {"bytes", *r.statusHob}};
    // Indexes 24 and 25 exist only from 26 bytes on; a shorter HOB still shows its length and
    // bytes, without these two keys.
    if (r.statusHob->size() >= 26) {
      hob["aux_status_bit0"] = (*r.statusHob)[24];
      hob["aux_status_bits7to1"] = (*r.statusHob)[25];
    }
  }
  return {{"service", r.service},
          {"installations", installations},
          {"status_hob", hob},
          {"status_byte", r.statusByte ? json(*r.statusByte) : json(nullptr)}};
}

// The state the boot left. Keys such as chipset_control and timer_config also stand under
// "platform" with the scenario's values, so the two can be compared.
json hardware(const HardwareState &hw) {
  return {{"chipset_control", hw.chipsetControl},
          {"descriptor_control", hw.descriptorControl},
          {"bar_low", hw.barLow},
          {"bar_high", hw.barHigh},
          {"command", hw.command},
          {"config_a0", hw.configA0},
          {"function_disable", hw.functionDisable},
          {"timer_config", hw.timerConfig},
          {"hpet_enabled", hw.hpetEnabled},
          {"hpet_counter", hw.hpetCounter},
          {"firmware_status", hw.firmwareStatus}};
}

json exchange(const ExchangeReport &x) {
  json reply = nullptr;
  if (x.replyHeader) {
    reply = {{"header", *x.replyHeader}, {"length", x.replyLength}};
    // The payload is given only on success. After another status with a reply header, header and
    // length remain, so that a reply too large for the caller's buffer still shows the size it
    // needed.
    if (x.status == EFI_SUCCESS) {
      reply["payload"] = x.replyPayload;
    }
  }
  return {
      {"request", {{"header", x.requestHeader}, {"payload", x.requestPayload}}},
      {"reply_capacity", x.replyCapacity},
      {"status", status(x.status)},
      {"reply", reply},
      {"start", time(x.startTick)},
      {"cost",
       {{"accesses", x.cost.accesses}, {"ticks", x.cost.ticks}, {"ms", ticksToMilliseconds(x.cost.ticks)}}}};
}

} // namespace

nlohmann::ordered_json jsonReport(const RunDescription &run, const RunOutcome &o) {
  const BootResult &r = o.boot;
  json steps = json::array();
  for (const BootStep &step : r.steps) {
    json entry = time(step.tick);
    entry["what"] = step.what;
    entry["accesses_before"] = step.accessesBefore;
    steps.push_back(entry);
  }
  json exchanges = json::array();
  for (const ExchangeReport &x : o.exchanges) {
    exchanges.push_back(exchange(x));
  }
  json comparisons = json::array();
  for (const Comparison &c : o.comparisons) {
    // Each side is given twice: typed through compared(), for programs, and as the text that the
    // printed report shows. A null exchange marks a comparison tied to none.
    comparisons.push_back({{"what", c.what},
                           {"exchange", c.exchange ? json(*c.exchange) : json(nullptr)},
                           {"expected", compared(c.expectedValue)},
                           {"actual", compared(c.actualValue)},
                           {"expected_text", c.expected},
                           {"actual_text", c.actual},
                           {"source", c.source},
                           {"met", c.met}});
  }
  // "summary_applies" turns false once options changed the platform, as the summary describes the
  // scenario unchanged. The boot's totals come from the BootResult and the run's from the
  // RunOutcome. The verdict rests on the list of mismatches, not on the "met" flags.
  return {
      {"tool", "engine-boot"},
      {"version", tools::VERSION},
      {"scenario",
       {{"name", run.scenario.name},
        {"summary", run.scenario.summary},
        {"summary_applies", run.changedBy.empty()},
        {"file", run.file.empty() ? json(nullptr) : json(run.file)},
        {"changed_by", run.changedBy}}},
      {"hpet_frequency_hz", static_cast<std::uint64_t>(HPET_FREQUENCY_HZ)},
      {"platform", platform(run)},
      {"steps", steps},
      {"outcome", {{"row", r.outcome}, {"status", status(r.status)}}},
      {"published", published(r)},
      {"hardware", hardware(r.hardware)},
      {"accesses",
       {{"boot", r.accesses},
        {"outside_map", r.unmapped},
        {"boot_end", time(r.endTick)},
        {"run", o.endAccesses},
        {"run_end", time(o.endTick)}}},
      {"exchanges", exchanges},
      {"engine",
       {{"messages_received", o.engine.messagesReceived},
        {"resets", o.engine.resets},
        {"discarded_host_entries", o.engine.discardedHostEntries},
        {"host_entries_waiting", o.engine.hostEntriesWaiting},
        {"engine_entries_waiting", o.engine.engineEntriesWaiting},
        {"reply_dwords_waiting", o.engine.repliesWaiting},
        {"undefined_accesses", o.engine.violations}}},
      {"expectations", comparisons},
      {"verdict", {{"as_expected", o.mismatches.empty()}, {"mismatches", o.mismatches}}},
  };
}

nlohmann::ordered_json jsonScenarioList(const std::vector<RunDescription> &runs) {
  json list = json::array();
  for (const RunDescription &r : runs) {
    const Expectation &e = r.expect;
    // Null means that the scenario states no expectation, which differs from false or from a
    // status of success; the printed list shows "-" for both an unstated and a false service or
    // HOB.
    list.push_back({{"name", r.scenario.name},
                    {"summary", r.scenario.summary},
                    {"file", r.file},
                    {"status", e.status ? status(e.status->value) : json(nullptr)},
                    {"service", e.service ? json(e.service->value) : json(nullptr)},
                    {"hob", e.statusHob ? json(e.statusHob->value) : json(nullptr)}});
  }
  return list;
}

} // namespace sim
