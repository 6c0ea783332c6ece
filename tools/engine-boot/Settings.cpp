/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The table of settings and what each one changes.
**/
#include "Settings.h"

#include "EngineMessagePpi.h"
#include "VirtualClock.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace sim {
namespace {

using tools::parseNumber;
using tools::UsageError;

/* The longest time a step or fault may be given at: far beyond every
   deadline of the module, and exact in a double. */
constexpr double MAX_MILLISECONDS = 1e9;

// The last value wins when several are present. back() on an empty vector is undefined behaviour,
// so any list that reaches a setting's apply must hold at least one value.
const std::string &one(const std::vector<std::string> &values) {
  return values.back();
}

// The limit passed to parseNumber is what lets the cast narrow without losing bits; the two have
// to change together. number8 below follows the same pattern with 0xFF.
std::uint32_t number32(const std::vector<std::string> &values, std::string_view what) {
  return static_cast<std::uint32_t>(parseNumber(one(values), UINT32_MAX, what));
}

std::uint8_t number8(const std::vector<std::string> &values, std::string_view what) {
  return static_cast<std::uint8_t>(parseNumber(one(values), 0xFF, what));
}

// The match is exact and case-sensitive, so "True" or "on" is refused rather than read as either
// answer.
bool boolean(const std::string &text, std::string_view what) {
  if (text == "true" || text == "yes" || text == "1") {
    return true;
  }
  if (text == "false" || text == "no" || text == "0") {
    return false;
  }
  throw UsageError(std::string(what) + ": '" + text + "' is not yes, no, true, false, 1 or 0");
}

/* A tick count, or milliseconds with an "ms" suffix. */
std::uint64_t parseTick(const std::string &text, std::string_view what) {
  // The suffix alone decides the unit: "2ms" is a time, "2" is two ticks. Both settings that take
  // a tick count and steps or faults that begin at a tick come through here.
  if (text.ends_with("ms")) {
    const double ms = tools::parseDecimal(std::string_view(text).substr(0, text.size() - 2), MAX_MILLISECONDS,
                                          std::string(what) + " (milliseconds)");
    // Adding 0.5 before the truncating cast rounds to the nearest tick. "0.1ms" comes out as the
    // 1432 ticks that the help of reset-delay equates with 100 us.
    return static_cast<std::uint64_t>(ms * HPET_FREQUENCY_HZ / 1000.0 + 0.5);
  }
  // The plain form is capped at the tick count of MAX_MILLISECONDS, so both spellings cover the
  // same span of time.
  return parseNumber(text, static_cast<std::uint64_t>(MAX_MILLISECONDS * HPET_FREQUENCY_HZ / 1000.0), what);
}

// Splits each entry at its first '='. ["0xF001", "2ms=0x1", "5ms=0x2"] becomes three steps: 0xF001
// at the default tick, then 0x1 and 0x2 at the ticks of 2 ms and 5 ms.
std::vector<FirmwareStatusStep> parseFirmwareSteps(const std::vector<std::string> &values) {
  constexpr std::string_view WHAT = "firmware-status";
  std::vector<FirmwareStatusStep> steps;
  for (const std::string &text : values) {
    const auto equals = text.find('=');
    FirmwareStatusStep step;
    if (equals == std::string::npos) {
      // The tick keeps the default of FirmwareStatusStep, which the setting's help gives as tick
      // 0. A bare value therefore works only as the first entry: a later one is not above the tick
      // before it and is refused below.
      step.value = static_cast<std::uint32_t>(parseNumber(text, UINT32_MAX, WHAT));
    } else {
      step.tick = parseTick(text.substr(0, equals), WHAT);
      step.value = static_cast<std::uint32_t>(parseNumber(text.substr(equals + 1), UINT32_MAX, WHAT));
    }
    /* The platform takes the steps in order; a step out of order would
       silently never take effect. */
    if (!steps.empty() && step.tick <= steps.back().tick) {
      // Equal ticks are refused as well as falling ones, because the comparison is "less than or
      // equal".
      throw UsageError(std::string(WHAT) + ": '" + text + "' does not come after the step before it (tick " +
                       std::to_string(step.tick) + " after tick " + std::to_string(steps.back().tick) +
                       "); give the steps in rising tick order, each tick once");
    }
    steps.push_back(step);
  }
  return steps;
}

/* Bytes as pairs of hex digits, in groups apart by spaces, colons or dashes;
   a group of an odd number of digits is no whole bytes. */
std::vector<std::uint8_t> parsePayload(const std::string &text) {
  // Builds the exception without throwing it, so that the three places that refuse a payload share
  // one message and each keeps its own visible throw.
  const auto invalid = [&] {
    return UsageError("payload: '" + text +
                      "' is not up to 511 bytes as pairs of hex digits (groups apart by spaces, ':' or '-')");
  };
  std::vector<std::uint8_t> bytes;
  std::string group;
  // Turns the digits gathered so far into bytes and empties the group. "0102 03" gives 01 02 03,
  // while "1 02" fails at the first group, which has one digit. An empty group, left by two
  // separators in a row, has an even size of 0 and adds nothing.
  const auto takeGroup = [&] {
    if (group.size() % 2 != 0) {
      throw invalid();
    }
    for (std::size_t i = 0; i < group.size(); i += 2) {
      // The group holds only characters that passed isxdigit, so stoul has digits to read, and two
      // of them reach 0xFF at most, which fits the byte.
      bytes.push_back(static_cast<std::uint8_t>(std::stoul(group.substr(i, 2), nullptr, 16)));
    }
    group.clear();
  };
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '-') {
      // A separator ends a group, so digits on its two sides are never joined into one byte.
      takeGroup();
    } else if (std::isxdigit(static_cast<unsigned char>(c)) != 0) {
      // The cast to unsigned char in the test above matters: isxdigit is undefined for a negative
      // char, which a non-ASCII character may be.
      group += c;
    } else {
      throw invalid();
    }
  }
  // The last group has no separator after it; without this call "01 02" would yield only 01.
  takeGroup();
  // The length is checked on the finished bytes, not on the text, so separators do not count
  // towards it. A text with no digits gives an empty payload and is accepted.
  if (bytes.size() > MESSAGE_MAX_LENGTH) {
    throw invalid();
  }
  return bytes;
}

// Collects the numbers of the calls that are to fail. They are compared as numbers, not as text,
// so "1" and "0x1" count as the same call given twice.
std::set<unsigned> callNumbers(const std::vector<std::string> &values, std::string_view what) {
  std::set<unsigned> calls;
  for (const std::string &text : values) {
    const auto call = static_cast<unsigned>(parseNumber(text, 1000000, what));
    // The parser has only an upper limit here, so 0 gets through it and needs a refusal of its
    // own.
    if (call == 0) {
      throw UsageError(std::string(what) + ": calls count from 1 (the first call); 0 is none");
    }
    // insert reports false in `second` when the number was already there, which makes the set
    // itself the duplicate check.
    if (!calls.insert(call).second) {
      throw UsageError(std::string(what) + ": call " + std::to_string(call) + " is given twice");
    }
  }
  return calls;
}

// Turns the empty result of parseStatus into a usage error, so callers get a status or do not
// return. `what` puts the setting's name at the front of the message.
EFI_STATUS status(const std::string &text, std::string_view what) {
  if (const auto named = parseStatus(text)) {
    return *named;
  }
  throw UsageError(std::string(what) + ": '" + text + "' is not a status name such as EFI_SUCCESS");
}

// Handles one NAME[@WHEN] entry by adding to what `run` holds. It clears nothing itself: the
// engine-fault setting empties both places first, so that its list replaces the scenario's.
void engineFault(RunDescription &run, const std::string &text) {
  const auto at = text.find('@');
  // Without an '@', `at` is npos and substr takes the whole text as the name.
  const std::string name = text.substr(0, at);
  const ENGINE_FAULT_ROW *info = findEngineFault(name);
  if (info == nullptr) {
    // The names come from the fault table, so a fault added there appears in this message with no
    // change here.
    std::string names;
    for (const ENGINE_FAULT_ROW &kind : engineFaultKinds()) {
      names += (names.empty() ? "" : ", ") + std::string(kind.Name);
    }
    throw UsageError("engine-fault: no fault named '" + name + "' (" + names + ")");
  }
  if (at == std::string::npos) {
    // A fault without WHEN is on from the start and is kept as a switch in the scenario; the timed
    // ones go to a list of their own.
    run.scenario.engineFaults[info->Kind] = true;
    return;
  }
  const std::string when = text.substr(at + 1);
  if (when == "exchange") {
    // An empty tick stands for the first exchange. checkTimedFaultsReached in main.cpp relies on
    // this to tell "@exchange" from a tick.
    run.timedFaults.push_back({info->Kind, std::nullopt});
  } else {
    run.timedFaults.push_back({info->Kind, parseTick(when, "engine-fault")});
  }
}

/* What the exchanges should end with: one status for every exchange, one per
   exchange in order, or N=STATUS for exchange N (beside one for the rest). */
void expectExchanges(RunDescription &r, const std::vector<std::string> &values, const Stated &source) {
  constexpr std::string_view WHAT = "expect exchange";
  // The entries are first sorted into bare statuses and numbered ones, because a bare status
  // cannot be interpreted until their count is known: a single one speaks for every exchange,
  // several are a list by position.
  std::vector<std::string> plain;
  std::map<unsigned, Expected<EFI_STATUS>> at;
  for (const std::string &text : values) {
    const auto equals = text.find('=');
    if (equals == std::string::npos) {
      plain.push_back(text);
      continue;
    }
    // The range 1 to 100 matches the highest count the "exchanges" setting accepts.
    const auto number = static_cast<unsigned>(
        tools::parseNumberIn(text.substr(0, equals), 1, 100, std::string(WHAT) + " (exchange number)"));
    // emplace leaves an existing entry as it is and reports false, so a repeated number is an
    // error instead of the later statement silently winning.
    if (!at.emplace(number, Expected<EFI_STATUS>{status(text.substr(equals + 1), WHAT), source}).second) {
      throw UsageError(std::string(WHAT) + ": exchange " + std::to_string(number) + " is stated twice");
    }
  }
  // All three fields are cleared before any is set, so a statement from the command line replaces
  // the scenario's as a whole. Stating only exchange 2, for instance, also drops the scenario's
  // result for the other exchanges.
  r.expect.exchange.reset();
  r.expect.exchangeAt.clear();
  r.expect.exchangeList = false;
  // One bare status may stand beside numbered ones: "EFI_SUCCESS" with "2=EFI_TIMEOUT" stores
  // success as the general result and the timeout for exchange 2.
  if (plain.size() == 1) {
    // Two levels of "empty" meet here. An empty `result` inside a stated expectation means that no
    // exchange should happen; an empty r.expect.exchange means that nothing was stated.
    std::optional<EFI_STATUS> result;
    if (plain.front() != "none") {
      result = status(plain.front(), WHAT);
    } else if (!at.empty()) {
      throw UsageError(std::string(WHAT) + ": none (no exchange) and a result for exchange " +
                       std::to_string(at.begin()->first) + " contradict each other");
    }
    r.expect.exchange = {{result, source}};
  } else if (plain.size() > 1) {
    // A list already assigns results by position, so numbered entries cannot be combined with it.
    if (!at.empty()) {
      throw UsageError(std::string(WHAT) + ": a list names every exchange; exchange " +
                       std::to_string(at.begin()->first) + " is stated twice");
    }
    // Positions in the list start at 0 and exchanges at 1: {"EFI_SUCCESS", "EFI_TIMEOUT"} becomes
    // success for exchange 1 and timeout for exchange 2.
    for (std::size_t i = 0; i < plain.size(); ++i) {
      at.emplace(static_cast<unsigned>(i + 1), Expected<EFI_STATUS>{status(plain[i], WHAT), source});
    }
    // Lists and numbered entries end up in the same map. This flag keeps the difference, which
    // checkExchangesExpected in main.cpp needs to demand exactly one result per exchange.
    r.expect.exchangeList = true;
  }
  r.expect.exchangeAt = std::move(at);
}

// The map is built on the first call and shared afterwards. The names are matched exactly by the
// boot-mode setting, which falls back to a number for anything not found here.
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

using Values = const std::vector<std::string> &;
using Source = const Stated &;

// The order of the rows matters: applySettings runs them from top to bottom whatever order the
// user chose, and the help lists each group in it. A key has to be unique only within its section,
// as function-disable shows by appearing under both chipset and expect. The lambdas must not
// capture, because `apply` is a plain function pointer.
const std::vector<Setting> kSettings = {
    /* ---- "Setup" ---- */
    {"setup", "setup", "HOW", "How \"Setup\" is stored: stored, absent, unreadable or no-ppi",
     SettingKind::Value,
     [](RunDescription &r, Values v, Source) {
       // Static, so the map is built once, on the first use of the setting, and not at each call.
       static const std::map<std::string, SetupStorage> storage = {{"stored", SetupStorage::Stored},
                                                                   {"absent", SetupStorage::Absent},
                                                                   {"unreadable", SetupStorage::Unreadable},
                                                                   {"no-ppi", SetupStorage::NoPpi}};
       const auto found = storage.find(one(v));
       if (found == storage.end()) {
         throw UsageError("setup: '" + one(v) + "' is not stored, absent, unreadable or no-ppi");
       }
       r.scenario.setup.storage = found->second;
     }},
    {"setup-enable", "setup", "N", "Enable byte at offset 966 (only 1 enables)", SettingKind::Value,
     [](RunDescription &r, Values v, Source) { r.scenario.setup.enable = number8(v, "setup-enable"); }},
    {"s3-policy", "setup", "N", "S3 policy byte at offset 986", SettingKind::Value,
     [](RunDescription &r, Values v, Source) { r.scenario.setup.s3Policy = number8(v, "s3-policy"); }},
    {"setup-size", "setup", "N", "Bytes stored in \"Setup\" (987 to 1110 hold both bytes)",
     SettingKind::Value,
     [](RunDescription &r, Values v, Source) {
       // Any size from 0 to 65536 is stored. Whether it is long enough for the bytes set beside it
       // is checked in applySettings, which sees all the settings of a source together.
       r.scenario.setup.size = parseNumber(one(v), 65536, "setup-size");
     }},

    /* ---- PEI Foundation ---- */
    {"boot-mode", "pei", "MODE", "full, minimal, no-changes, s3, s4, s5, recovery or a number",
     SettingKind::Value,
     [](RunDescription &r, Values v, Source) {
       // Names are tried before numbers, so "s3" and its numeric value 0x11 select the same mode.
       // Text that is no known name goes on to parseNumber, whose limit is one byte.
       const auto named = bootModes().find(one(v));
       r.scenario.bootMode = named != bootModes().end()
                                 ? named->second
                                 : static_cast<EFI_BOOT_MODE>(parseNumber(one(v), 0xFF, "boot-mode"));
     }},
    {"boot-mode-fails", "pei", "", "GetBootMode fails with EFI_DEVICE_ERROR", SettingKind::Flag,
     [](RunDescription &r, Values v, Source) {
       // Both answers write the status, so a false puts GetBootMode back to success instead of
       // leaving an earlier failure in place.
       r.scenario.getBootModeStatus = boolean(one(v), "boot-mode-fails") ? EFI_DEVICE_ERROR : EFI_SUCCESS;
     }},
    {"fail-pool", "pei", "N",
     "Fail this AllocatePool call (1 = the first); one or more; replaces the scenario's", SettingKind::List,
     [](RunDescription &r, Values v, Source) {
       // The whole set is assigned, not added to, which is how a later list replaces an earlier
       // one.
       r.scenario.poolFailures.calls = callNumbers(v, "fail-pool");
     }},
    {"fail-hob", "pei", "N", "Fail this CreateHob call (1 = the first); one or more; replaces the scenario's",
     SettingKind::List,
     [](RunDescription &r, Values v, Source) { r.scenario.hobFailures.calls = callNumbers(v, "fail-hob"); }},

    /* ---- Chipset, HPET, flash descriptor ---- */
    {"block-base", "chipset", "N", "BlockBaseRegister (bits 3:0 are dropped)", SettingKind::Value,
     [](RunDescription &r, Values v, Source) { r.scenario.blockBaseRegister = number32(v, "block-base"); }},
    {"access-cost", "chipset", "TICKS",
     "HPET ticks each register access takes (default 14, about 1 us); more make long waits cheaper to run",
     SettingKind::Value,
     [](RunDescription &r, Values v, Source) {
       /* An access takes at least one tick, or no wait ever ends. */
       r.scenario.accessCost = tools::parseNumberIn(one(v), 1, 1000000, "access-cost");
     }},
    {"function-disable", "chipset", "N", "FunctionDisable before the boot", SettingKind::Value,
     [](RunDescription &r, Values v, Source) {
       r.scenario.functionDisable = number32(v, "function-disable");
     }},
    {"timer-config", "chipset", "N", "TimerConfig before the boot", SettingKind::Value,
     [](RunDescription &r, Values v, Source) { r.scenario.timerConfig = number32(v, "timer-config"); }},
    {"hpet-running", "chipset", "", "The HPET counter runs before the boot", SettingKind::Flag,
     [](RunDescription &r, Values v, Source) {
       r.scenario.hpetCounterRunning = boolean(one(v), "hpet-running");
     }},
    {"hpet-counter", "chipset", "N", "The HPET counter value before the boot", SettingKind::Value,
     [](RunDescription &r, Values v, Source) {
       r.scenario.hpetCounter = parseNumber(one(v), UINT64_MAX, "hpet-counter");
     }},
    {"descriptor-signature", "chipset", "N", "Flash descriptor dword at selector 0", SettingKind::Value,
     [](RunDescription &r, Values v, Source) {
       // A signature brings its descriptor with it. If a scenario file removed the descriptor and
       // the command line gives a signature, the descriptor is present again.
       r.scenario.descriptorPresent = true;
       r.scenario.descriptorSignature = number32(v, "descriptor-signature");
     }},
    {"no-descriptor", "chipset", "", "No flash descriptor at all (reads all ones)", SettingKind::Flag,
     [](RunDescription &r, Values v, Source) {
       // The key states an absence and the field a presence, hence the negation: true clears
       // descriptorPresent, false sets it.
       r.scenario.descriptorPresent = !boolean(one(v), "no-descriptor");
     }},

    /* ---- Engine and its interface ---- */
    {"engine", "engine", "HOW", "The engine interface function present or absent", SettingKind::Value,
     [](RunDescription &r, Values v, Source) {
       if (one(v) != "present" && one(v) != "absent") {
         throw UsageError("engine: '" + one(v) + "' is neither present nor absent");
       }
       // The check above left only two possible words, so comparing with one of them is enough.
       r.scenario.enginePresent = one(v) == "present";
     }},
    {"firmware-status", "engine", "[TICK=]VALUE",
     "FirmwareStatus over time: VALUE from tick 0, then TICK=VALUE or 2.5ms=VALUE in rising order; replaces "
     "the scenario's",
     SettingKind::List,
     [](RunDescription &r, Values v, Source) { r.scenario.firmwareStatus = parseFirmwareSteps(v); }},
    {"aux-status", "engine", "N", "AuxFirmwareStatus", SettingKind::Value,
     [](RunDescription &r, Values v, Source) { r.scenario.auxFirmwareStatus = number32(v, "aux-status"); }},
    {"engine-fault", "engine", "NAME[@WHEN]",
     "Engine fault from the start, or from a tick, 2.5ms or 'exchange' (the consumer's first exchange); "
     "one or more, in place of the scenario's; the list below says when each shows",
     SettingKind::List,
     [](RunDescription &r, Values v, Source) {
       // Untimed and timed faults live in two places, and both have to be emptied; otherwise a
       // scenario's "silent@exchange" would survive a command line that names other faults.
       r.scenario.engineFaults = {};
       r.timedFaults.clear();
       // Duplicates are found by name without the WHEN part, so "silent" and "silent@2ms" clash
       // even though their texts differ.
       std::set<std::string> named;
       for (const std::string &text : v) {
         if (!named.insert(text.substr(0, text.find('@'))).second) {
           throw UsageError("engine-fault: " + text.substr(0, text.find('@')) +
                            " is given twice; a fault is on from the first time it is given");
         }
         engineFault(r, text);
       }
     }},
    {"engine-reset-request", "engine", "", "The engine requests a reset before the boot (its Reset bit set)",
     SettingKind::Flag,
     [](RunDescription &r, Values v, Source) {
       r.engineResetRequest = boolean(one(v), "engine-reset-request");
     }},
    {"engine-depth", "engine", "N", "Depth of the engine buffer, 1 to 255", SettingKind::Value,
     [](RunDescription &r, Values v, Source) {
       // The lower bound refuses a buffer of depth 0, and the upper bound makes the cast to a byte
       // exact. host-depth does the same.
       r.scenario.engine.engineDepth =
           static_cast<std::uint8_t>(tools::parseNumberIn(one(v), 1, 255, "engine-depth"));
     }},
    {"host-depth", "engine", "N", "Depth of the host buffer, 1 to 255", SettingKind::Value,
     [](RunDescription &r, Values v, Source) {
       r.scenario.engine.hostDepth =
           static_cast<std::uint8_t>(tools::parseNumberIn(one(v), 1, 255, "host-depth"));
     }},
    {"engine-not-ready-at-start", "engine", "", "The engine is not Ready until the host resets the interface",
     SettingKind::Flag,
     [](RunDescription &r, Values v, Source) {
       // Negated like no-descriptor: the key names the exception and the field the ordinary state.
       r.scenario.engine.readyAtStart = !boolean(one(v), "engine-not-ready-at-start");
     }},
    {"reset-delay", "engine", "TICKS",
     "Ticks from the host's Reset to the engine's Ready (default 1432, 100 us)", SettingKind::Value,
     [](RunDescription &r, Values v, Source) {
       // Although the help says TICKS, parseTick also takes an "ms" value here, as it does for
       // consume-interval.
       r.scenario.engine.resetDelay = parseTick(one(v), "reset-delay");
     }},
    {"consume-interval", "engine", "TICKS",
     "Ticks the engine spends on each host entry it takes (default 0: a message at its doorbell)",
     SettingKind::Value,
     [](RunDescription &r, Values v, Source) {
       r.scenario.engine.consumeInterval = parseTick(one(v), "consume-interval");
     }},
    {"interface-hidden-from", "engine", "N",
     "Hide the interface from this identification read on, 1 to 1000000 (1 = the first)", SettingKind::Value,
     [](RunDescription &r, Values v, Source) {
       /* Reads count from 1, the first read. */
       const auto read =
           static_cast<unsigned>(tools::parseNumberIn(one(v), 1, 1000000, "interface-hidden-from"));
       r.scenario.interfaceFaults.hiddenFromIdentificationRead = read;
     }},

    /* ---- The consumer's exchange ---- */
    {"payload", "consumer", "HEX", "Request payload in hex bytes (default 01 02 03 04)", SettingKind::Value,
     [](RunDescription &r, Values v, Source) { r.consumer.payload = parsePayload(one(v)); }},
    {"reply-capacity", "consumer", "N", "Reply payload capacity in bytes, 0 to 511 (default 64)",
     SettingKind::Value,
     [](RunDescription &r, Values v, Source) {
       r.consumer.replyCapacity =
           static_cast<std::uint32_t>(parseNumber(one(v), MESSAGE_MAX_LENGTH, "reply-capacity"));
     }},
    {"exchanges", "consumer", "N", "Exchanges after the boot, each with the same request (default 1)",
     SettingKind::Value,
     [](RunDescription &r, Values v, Source) {
       // A count of 0 is valid and means the same as no-exchange; applySettings treats the two
       // alike when it looks for contradictions.
       r.consumer.count = static_cast<unsigned>(parseNumber(one(v), 100, "exchanges"));
     }},
    {"no-exchange", "consumer", "", "Do not exchange a message after the boot (the same as --exchanges 0)",
     SettingKind::Flag,
     [](RunDescription &r, Values v, Source) {
       // A false leaves the count alone, since there is no single number of exchanges it could
       // restore.
       if (boolean(one(v), "no-exchange")) {
         r.consumer.count = 0;
       }
     }},

    /* ---- What the run should end with ---- */
    {"status", "expect", "NAME", "The entry's status, e.g. EFI_TIMEOUT", SettingKind::Value,
     [](RunDescription &r, Values v, Source s) {
       // The outer braces fill the optional and the inner ones pair the value with its source, so
       // a new statement replaces both and an error never names the place of an older one. The
       // other expectations follow the same form.
       r.expect.status = {{status(one(v), "expect status"), s}};
     }},
    {"service", "expect", "yes|no", "The message service published", SettingKind::Value,
     [](RunDescription &r, Values v, Source s) {
       r.expect.service = {{boolean(one(v), "expect service"), s}};
     }},
    {"hob", "expect", "yes|no", "ENGINE_STATUS_HOB created", SettingKind::Value,
     [](RunDescription &r, Values v, Source s) {
       r.expect.statusHob = {{boolean(one(v), "expect hob"), s}};
     }},
    {"status-byte", "expect", "N", "The status PPI's byte", SettingKind::Value,
     [](RunDescription &r, Values v, Source s) {
       r.expect.statusByte = {{number8(v, "expect status-byte"), s}};
     }},
    {"function-disable", "expect", "N", "FunctionDisable left behind", SettingKind::Value,
     [](RunDescription &r, Values v, Source s) {
       // This is the value after the run. The setting of the same name under chipset is the
       // register before the boot, and the section keeps them apart.
       r.expect.functionDisable = {{number32(v, "expect function-disable"), s}};
     }},
    {"exchange", "expect", "NAME|none|LIST",
     "The result of every consumer exchange, or none: no exchange (the service not published); or a list, "
     "one result per exchange in order. On the command line a list is NAME,NAME and exchange.N=NAME states "
     "exchange N alone",
     SettingKind::List, [](RunDescription &r, Values v, Source s) { expectExchanges(r, v, s); }},
};

// Builds the "section.key" form that GivenSettings is keyed by. main.cpp composes the same form by
// hand, so the two must stay in step.
std::string name(const Setting &setting) {
  return std::string(setting.section) + "." + setting.key;
}

} // namespace

// addSettingOptions walks this list to create the option groups, so its order is the order of the
// help. A setting whose section is not listed here would get no option.
const std::vector<SettingSection> &settingSections() {
  static const std::vector<SettingSection> sections = {
      {"setup", "\"Setup\" variable"},
      {"pei", "PEI Foundation"},
      {"chipset", "Chipset, HPET and flash descriptor"},
      {"engine", "Engine and its interface"},
      {"consumer", "Consumer exchange through the service"},
      {"expect", "Expected outcome (--expect KEY=VALUE)"},
  };
  return sections;
}

const std::vector<Setting> &settings() {
  return kSettings;
}

// Both parts must match, since a key alone can be ambiguous. The result points into the constant
// table and stays valid for the rest of the program; nullptr means that there is no such setting.
const Setting *findSetting(std::string_view section, std::string_view key) {
  for (const Setting &s : kSettings) {
    if (section == s.section && key == s.key) {
      return &s;
    }
  }
  return nullptr;
}

std::vector<std::string> expectationKeys() {
  std::vector<std::string> keys;
  for (const Setting &s : kSettings) {
    // The string_view makes this a comparison of characters; comparing the two pointers directly
    // would compare addresses.
    if (std::string_view(s.section) == "expect") {
      keys.emplace_back(s.key);
    }
  }
  return keys;
}

// Works in two passes: contradictions are looked for first, while `run` is still untouched, and
// only then are the values applied. The checks look at `given` and not at `run`, which is why the
// command line may override a file without being reported as contradicting it. A bad value found
// in the second pass leaves the rows before it applied.
void applySettings(RunDescription &run, const GivenSettings &given,
                   const std::function<Stated(const std::string &key)> &where) {
  const auto has = [&given](const char *key) {
    const auto found = given.find(key);
    return found != given.end() && found->second.back() != "false";
  };
  if (has("chipset.no-descriptor") && has("chipset.descriptor-signature")) {
    throw UsageError("no-descriptor and descriptor-signature contradict each other: a signature needs a "
                     "descriptor (" +
                     where("chipset.descriptor-signature").where + ")");
  }
  // For exchanges its mere presence counts, whatever the number, so even "exchanges 0" beside
  // no-exchange is refused.
  if (has("consumer.no-exchange") && given.contains("consumer.exchanges")) {
    throw UsageError("no-exchange and exchanges contradict each other (" + where("consumer.exchanges").where +
                     ")");
  }
  // Throws only if `other` was given by this source. `what` is wording for the message, while
  // `other` is a full "section.key" that is looked up, shown without its section and used to name
  // the place.
  const auto contradicts = [&](const std::string &what, const std::string &other) {
    if (given.contains(other)) {
      throw UsageError(what + " and " + other.substr(other.find('.') + 1) + " contradict each other (" +
                       where(other).where + ")");
    }
  };
  /* Parts of a thing that is not there. */
  const auto value = [&](const char *key) {
    // A missing key reads as an empty string, so the comparison with "absent" further down needs
    // no separate test for presence.
    const auto found = given.find(key);
    return found == given.end() ? std::string() : found->second.back();
  };
  // With any storage other than "stored" there are no bytes for the enable byte, the policy byte
  // or the size to describe.
  if (given.contains("setup.setup") && value("setup.setup") != "stored") {
    for (const char *part : {"setup.setup-enable", "setup.s3-policy", "setup.setup-size"}) {
      contradicts("setup " + value("setup.setup") + " (no bytes to read)", part);
    }
  }
  if (given.contains("setup.setup-size")) {
    /* The bytes sit at offsets 966 and 986: a shorter variable holds neither. */
    const std::uint64_t size = parseNumber(value("setup.setup-size"), 65536, "setup-size");
    // The byte at offset 966 needs 967 bytes, so 966 is still too short and 967 is enough.
    if (size <= 966) {
      contradicts("setup-size " + value("setup.setup-size") + " (ends before offset 966)",
                  "setup.setup-enable");
    }
    // The same step for the later byte: a size of 980 may stand beside setup-enable but not beside
    // s3-policy, which needs 987.
    if (size <= 986) {
      contradicts("setup-size " + value("setup.setup-size") + " (ends before offset 986)", "setup.s3-policy");
    }
  }
  if (value("engine.engine") == "absent") {
    // Going through the table covers each engine setting, including ones added later, without a
    // second list to maintain. Only the "engine" key itself is left out, as it is the one stating
    // the absence.
    for (const Setting &setting : kSettings) {
      if (std::string_view(setting.section) == "engine" && std::string_view(setting.key) != "engine") {
        contradicts("engine absent", name(setting));
      }
    }
  }
  // The count is parsed and not compared as text, so another spelling of zero, such as 0x0, is
  // recognised too.
  const bool noExchange =
      has("consumer.no-exchange") || (given.contains("consumer.exchanges") &&
                                      parseNumber(value("consumer.exchanges"), 100, "exchanges") == 0);
  if (noExchange) {
    for (const char *part : {"consumer.payload", "consumer.reply-capacity"}) {
      contradicts("no exchange", part);
    }
  }
  // Loops over the table and not over `given`, whose map order is alphabetical, so that the order
  // of the rows decides. A key that matches no row is passed over here without an error; whoever
  // fills `given` has to check the names first.
  for (const Setting &setting : kSettings) {
    const auto found = given.find(name(setting));
    if (found == given.end()) {
      continue;
    }
    try {
      setting.apply(run, found->second, where(name(setting)));
    } catch (const UsageError &e) {
      // apply knows what is wrong but not where it was written, so the place is added on the way
      // out. Contradictions found above already carry theirs.
      throw UsageError(std::string(e.what()) + " (" + where(name(setting)).where + ")");
    }
  }
}

} // namespace sim
