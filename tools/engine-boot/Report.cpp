/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  Printing of the boot report.
**/
#include "Report.h"

#include "VirtualClock.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <ostream>
#include <string>

namespace sim {

// Prints the run as text for people, section by section, on a stream the caller supplies:
// platform, boot steps with what they left behind, exchanges, engine side, verdict, and separately
// a one-line-per-scenario list. The print functions don't call each other and keep no state, so
// the order of the sections is the caller's. Helpers first turn values into strings, many through
// snprintf with a fixed local buffer, which cuts what doesn't fit. Labels are padded by hand so
// that values start after 21 columns, and continuation lines begin with 21 spaces; a new label has
// to keep to that.
std::string hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

std::string statusText(EFI_STATUS status) {
  return std::string(statusName(status)) + " (" + hex32(statusCode32(status)) + ")";
}

namespace {

// The digits are a minimum width and cut nothing off: hex(0x5, 2) gives 0x05, hex(0x123, 2) gives
// 0x123.
std::string hex(std::uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, value);
  return text;
}

/* "  12345 ticks (0.862 ms)" */
std::string when(std::uint64_t ticks) {
  char text[64];
  // The cast is needed because std::uint64_t may be unsigned long, while %llu takes exactly
  // unsigned long long.
  std::snprintf(text, sizeof text, "%llu ticks (%.3f ms)", static_cast<unsigned long long>(ticks),
                ticksToMilliseconds(ticks));
  return text;
}

// Bytes are split by one space, and by two before each index divisible by 8, so ten bytes read as
// a group of eight and a group of two. Empty data gives "(none)", never a blank field.
std::string bytes(const std::vector<std::uint8_t> &data) {
  std::string text;
  char byte[4];
  for (std::size_t i = 0; i < data.size(); ++i) {
    std::snprintf(byte, sizeof byte, "%02X", data[i]);
    if (i != 0) {
      text += (i % 8 == 0) ? "  " : " ";
    }
    text += byte;
  }
  return text.empty() ? "(none)" : text;
}

// Modes not listed fall to "other"; the caller prints the number beside the name, so they can
// still be told apart.
std::string bootModeName(EFI_BOOT_MODE mode) {
  switch (mode) {
  case BOOT_WITH_FULL_CONFIGURATION:
    return "full configuration";
  case BOOT_WITH_MINIMAL_CONFIGURATION:
    return "minimal configuration";
  case BOOT_ASSUMING_NO_CONFIGURATION_CHANGES:
    return "no configuration changes";
  case BOOT_ON_S4_RESUME:
    return "S4 resume";
  case BOOT_ON_S5_RESUME:
    return "S5 resume";
  case BOOT_ON_S3_RESUME:
    return "S3 resume";
  case BOOT_IN_RECOVERY_MODE:
    return "recovery";
  default:
    return "other";
  }
}

// Joins single failing calls with an open-ended range, where a from of 0 means no range. Calls 1
// and 3 with from 5 give "call 1, 3, every call from 5"; the word "call" appears only before the
// first number.
std::string failures(const CallFailures &f) {
  if (f.calls.empty() && f.from == 0) {
    return "none";
  }
  std::string text;
  for (unsigned call : f.calls) {
    text += (text.empty() ? "call " : ", ") + std::to_string(call);
  }
  if (f.from != 0) {
    // One operand has to be a std::string here, since two character pointers cannot be added.
    text += (text.empty() ? "" : ", ") + std::string("every call from ") + std::to_string(f.from);
  }
  return text;
}

std::string joined(const std::vector<std::string> &items) {
  std::string text;
  for (const std::string &item : items) {
    text += (text.empty() ? "" : ", ") + item;
  }
  return text;
}

// Splits a header dword: bits 0 to 7 engine address, 8 to 15 host address, 16 to 24 Length, bit 31
// complete. 0x80040720 gives engine address 0x20, host address 0x07, Length 4, complete. Bits 25
// to 30 show only in the full hex value.
std::string header(std::uint32_t h) {
  return hex32(h) + " (engine address " + hex(h & 0xFF, 2) + ", host address " + hex((h >> 8) & 0xFF, 2) +
         ", Length " + std::to_string((h >> 16) & 0x1FF) + (h & 0x80000000u ? ", complete)" : ")");
}

} // namespace

void printPlatform(std::ostream &out, const RunDescription &run) {
  const BootScenario &s = run.scenario;
  out << "Scenario " << s.name;
  if (!run.file.empty()) {
    out << " (" << run.file << ")";
  }
  if (run.changedBy.empty()) {
    out << ": " << s.summary << "\n";
  } else {
    /* The summary tells of the scenario's own platform, which these
       options changed. */
    out << ", changed by " << joined(run.changedBy) << "\n";
  }
  out << "\nPlatform\n";
  out << "  chipset            BlockBaseRegister " << hex32(s.blockBaseRegister) << ", ChipsetControl "
      << hex32(s.chipsetControl) << ", FunctionDisable " << hex32(s.functionDisable) << "\n";
  out << "  HPET               TimerConfig " << hex32(s.timerConfig) << ", counter "
      << (s.hpetCounterRunning ? "running" : "stopped") << " at " << s.hpetCounter << ", " << s.accessCost
      << " ticks per register access\n";
  out << "  flash descriptor   ";
  if (s.descriptorPresent) {
    out << "signature dword " << hex32(s.descriptorSignature) << "\n";
  } else {
    out << "absent (reads all ones)\n";
  }
  out << "  engine interface   " << (s.enginePresent ? "present" : "absent");
  if (s.interfaceFaults.hiddenFromIdentificationRead) {
    out << ", hidden from identification read " << *s.interfaceFaults.hiddenFromIdentificationRead << " on";
  }
  out << "\n  FirmwareStatus     ";
  for (std::size_t i = 0; i < s.firmwareStatus.size(); ++i) {
    char step[64];
    // The string hex32 returns lives until the end of this statement, so its c_str() is valid for
    // the call; storing the pointer for later would not be.
    std::snprintf(step, sizeof step, "%s%s from %.3f ms", i == 0 ? "" : ", ",
                  hex32(s.firmwareStatus[i].value).c_str(), ticksToMilliseconds(s.firmwareStatus[i].tick));
    out << step;
  }
  out << "\n  AuxFirmwareStatus  " << hex32(s.auxFirmwareStatus) << "\n";
  // Faults present from the start are listed by name alone, timed ones with the moment they set
  // in; one without a tick waits for the first exchange.
  std::vector<std::string> faults;
  for (const ENGINE_FAULT_ROW &info : engineFaultKinds()) {
    if (s.engineFaults[info.Kind]) {
      faults.emplace_back(info.Name);
    }
  }
  for (const TimedEngineFault &fault : run.timedFaults) {
    faults.push_back(std::string(engineFaultName(fault.kind)) + " from " +
                     (fault.tick ? when(*fault.tick) : std::string("the first exchange")));
  }
  out << "  engine faults      " << (faults.empty() ? std::string("none") : joined(faults)) << "\n";
  // Going over the kinds, not the faults, explains each kind once, even when it is timed several
  // times or also present from the start.
  for (const ENGINE_FAULT_ROW &info : engineFaultKinds()) {
    if (s.engineFaults[info.Kind] || std::ranges::any_of(run.timedFaults, [&info](const TimedEngineFault &t) {
          return t.kind == info.Kind;
        })) {
      out << "                     " << info.Name << " shows " << info.TakesEffect << "\n";
    }
  }
  // The line appears only when something departs from a default EngineConfig or a reset is
  // requested. unsigned{} makes the stream print a number even for a byte-sized field, which it
  // would otherwise print as a character.
  if (run.engineResetRequest || s.engine.engineDepth != EngineConfig{}.engineDepth ||
      s.engine.hostDepth != EngineConfig{}.hostDepth) {
    out << "  engine buffers     host Depth " << unsigned{s.engine.hostDepth} << ", engine Depth "
        << unsigned{s.engine.engineDepth} << (run.engineResetRequest ? ", engine requests a reset" : "")
        << "\n";
  }
  out << "  \"Setup\" variable   ";
  switch (s.setup.storage) {
  case SetupStorage::Stored:
    out << s.setup.size << " bytes, enable byte (966) " << hex(s.setup.enable, 2) << ", S3 policy byte (986) "
        << hex(s.setup.s3Policy, 2) << "\n";
    break;
  case SetupStorage::Absent:
    out << "absent\n";
    break;
  case SetupStorage::Unreadable:
    out << "unreadable (every read fails with EFI_DEVICE_ERROR)\n";
    break;
  case SetupStorage::NoPpi:
    out << "no read-only variable PPI installed\n";
    break;
  }
  out << "  boot mode          " << hex(s.bootMode, 2) << " (" << bootModeName(s.bootMode) << ")";
  // EFI_ERROR holds for error codes only, so neither success nor a warning adds this text.
  if (EFI_ERROR(s.getBootModeStatus)) {
    out << ", GetBootMode fails with " << statusText(s.getBootModeStatus);
  }
  out << "\n  PEI failures       AllocatePool: " << failures(s.poolFailures)
      << "; CreateHob: " << failures(s.hobFailures) << "\n";
}

void printBootReport(std::ostream &out, const BootResult &r) {
  out << "\nBoot steps                                                     tick           ms\n";
  for (const BootStep &step : r.steps) {
    char line[160];
    // The widths go with the heading above and have to change with it. A name over 56 characters
    // pushes its numbers to the right, and the buffer has room for names of up to 132 characters
    // while the tick and ms fit their columns.
    std::snprintf(line, sizeof line, "  %-56s %10llu %12.3f\n", step.what.c_str(),
                  static_cast<unsigned long long>(step.tick), ticksToMilliseconds(step.tick));
    out << line;
  }

  out << "\nOutcome\n  " << r.outcome << ": returned " << statusText(r.status) << "\n";

  out << "\nPublished\n";
  out << "  message service    " << (r.service ? "installed" : "not installed") << "\n";
  out << "  installations      ";
  if (r.installed.empty()) {
    out << "none\n";
  }
  // The first entry continues the label's line and later ones are indented below it, numbered from
  // 1. With no entries the loop does nothing, as "none" has already ended the line.
  for (std::size_t i = 0; i < r.installed.size(); ++i) {
    out << (i == 0 ? "" : "                     ") << i + 1 << ". " << r.installed[i].name << " {"
        << formatGuid(r.installed[i].guid) << "} at " << when(r.installed[i].tick) << "\n";
  }
  out << "  ENGINE_STATUS_HOB  ";
  if (r.statusHob) {
    const std::vector<std::uint8_t> &hob = *r.statusHob;
    out << "HobLength " << hob.size() << " (26 asked)\n";
    // Dumps 16 bytes a row: 26 bytes give row +00 with 16 and row +16 with 10. The min() keeps the
    // last row from running past the end.
    for (std::size_t at = 0; at < hob.size(); at += 16) {
      const std::size_t end = std::min(hob.size(), at + 16);
      // setw holds for the next item only, but setfill stays on the stream, so the fill is set
      // back to a space at once; otherwise later padded output would be filled with zeros.
      out << "                     +" << std::setw(2) << std::setfill('0') << at << std::setfill(' ') << "  "
          << bytes({hob.begin() + static_cast<std::ptrdiff_t>(at),
                    hob.begin() + static_cast<std::ptrdiff_t>(end)})
          << "\n";
    }
    // Both bytes are read only when the HOB reaches 26 bytes; a shorter one gets the dump alone.
    if (hob.size() >= 26) {
      out << "                     AuxStatusBit0 " << unsigned{hob[24]} << ", AuxStatusBits7To1 "
          << hex(hob[25], 2) << "\n";
    }
  } else {
    out << "not created\n";
  }
  out << "  status byte        ";
  // This tests whether a byte exists, not its value: a byte of 0 prints as "0 (bring-up not
  // complete)", a missing one as "no status PPI".
  if (r.statusByte) {
    out << unsigned{*r.statusByte}
        << (*r.statusByte == 1 ? " (bring-up complete)" : " (bring-up not complete)") << "\n";
  } else {
    out << "no status PPI\n";
  }

  const HardwareState &hw = r.hardware;
  out << "\nHardware left behind\n";
  out << "  ChipsetControl     " << hex32(hw.chipsetControl) << "\n";
  out << "  DescriptorControl  " << hex32(hw.descriptorControl) << "\n";
  out << "  BAR                " << hex32(hw.barLow) << " (high dword " << hex32(hw.barHigh) << ")\n";
  out << "  Command            " << hex(hw.command, 4) << "\n";
  out << "  config byte 0xA0   " << hex(hw.configA0, 2) << "\n";
  out << "  FunctionDisable    " << hex32(hw.functionDisable) << "\n";
  out << "  HPET               TimerConfig " << hex32(hw.timerConfig) << ", ENABLE_CNF "
      << (hw.hpetEnabled ? 1 : 0) << ", counter " << hw.hpetCounter << "\n";
  out << "  FirmwareStatus     " << hex32(hw.firmwareStatus) << "\n";

  out << "\nRegister accesses    " << r.accesses << " (" << r.unmapped << " outside the map), boot took "
      << when(r.endTick) << "\n";
}

void printExchange(std::ostream &out, const ExchangeReport &x, unsigned number) {
  // The first exchange carries no number, so a run with a single one reads plainly; the next is
  // headed "Consumer exchange 2".
  out << "\nConsumer exchange" << (number > 1 ? " " + std::to_string(number) : std::string())
      << " through the message service\n";
  out << "  request            header " << header(x.requestHeader) << "\n";
  out << "                     payload " << bytes(x.requestPayload) << ", reply capacity " << x.replyCapacity
      << " bytes\n";
  out << "  result             " << statusText(x.status) << "\n";
  if (x.replyHeader) {
    out << "  reply              header " << header(*x.replyHeader) << "\n";
  }
  // The payload is printed only on success. For a buffer that was too small, replyLength tells the
  // size needed; other failures have just the status above, and the header if one came.
  if (x.status == EFI_SUCCESS) {
    out << "                     payload " << bytes(x.replyPayload) << "\n";
  } else if (x.status == EFI_BUFFER_TOO_SMALL) {
    out << "                     needs " << x.replyLength << " bytes\n";
  }
  out << "  started at         " << when(x.startTick) << "\n";
  out << "  cost               " << x.cost.accesses << " register accesses, " << when(x.cost.ticks) << "\n";
}

void printEngineSide(std::ostream &out, const EngineSide &e) {
  out << "\nEngine side\n";
  out << "  messages received  " << e.messagesReceived << "\n";
  out << "  resets             " << e.resets << " (" << e.discardedHostEntries
      << " host entries thrown away)\n";
  out << "  left in buffers    host " << e.hostEntriesWaiting << ", engine " << e.engineEntriesWaiting
      << ", reply dwords waiting for room " << e.repliesWaiting << "\n";
  // The count is printed even when zero, so a run without such accesses says so; the descriptions
  // follow one to a line.
  out << "  undefined accesses " << e.violations.size() << "\n";
  for (const std::string &v : e.violations) {
    out << "                     " << v << "\n";
  }
}

void printVerdict(std::ostream &out, const RunDescription &run, const RunOutcome &o) {
  out << "\nExpected\n";
  // Recognises the scenario's own expectations by the opening words of their source text.
  // Rewording that text where comparisons are made would silently drop the note below.
  const bool fromScenario = std::ranges::any_of(
      o.comparisons, [](const Comparison &c) { return c.source.starts_with("scenario file"); });
  if (!run.changedBy.empty() && fromScenario) {
    out << "  (the scenario's expectation is for its own platform, which " << joined(run.changedBy)
        << " changed; state the outcome with --expect)\n";
  }
  // The verdict can still be negative in this case, because it depends on the mismatches and not
  // on this list.
  if (o.comparisons.empty()) {
    out << "  nothing stated: only the rules every boot keeps are checked\n";
  }
  for (const Comparison &c : o.comparisons) {
    char line[200];
    // The text built for an unmet comparison is a temporary that lasts until the statement ends,
    // long enough for snprintf to copy it. The source goes straight to the stream and takes no
    // room in the buffer.
    std::snprintf(line, sizeof line, "  %-16s %-34s %s\n", c.what.c_str(), c.expected.c_str(),
                  c.met ? "met" : ("NOT met: " + c.actual).c_str());
    out << line << "                   from " << c.source << "\n";
  }
  // The JSON report's "as_expected" uses the same test, so both forms give the same verdict.
  if (o.mismatches.empty()) {
    out << "Verdict: the boot ended as expected\n";
    return;
  }
  out << "Verdict: the boot did NOT end as expected\n";
  for (const std::string &m : o.mismatches) {
    out << "  - " << m << "\n";
  }
}

void printScenarioList(std::ostream &out, const std::vector<RunDescription> &runs) {
  for (const RunDescription &r : runs) {
    const Expectation &e = r.expect;
    char line[240];
    // Expectations are optional, so each is tested before its value is read. "-" stands for a
    // service or HOB that is unstated as well as for one expected to be missing. While the first
    // four columns keep their widths, the buffer leaves 180 characters for the summary.
    std::snprintf(line, sizeof line, "%-20s %-21s %-9s %-4s %s\n", r.scenario.name.c_str(),
                  e.status ? std::string(statusName(e.status->value)).c_str() : "-",
                  e.service && e.service->value ? "service" : "-",
                  e.statusHob && e.statusHob->value ? "HOB" : "-", r.scenario.summary.c_str());
    out << line;
  }
}

} // namespace sim
