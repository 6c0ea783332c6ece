/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  Measuring a SendAndReceive on the simulated platform.
**/
#include "ExchangeCosts.h"

#include "ScriptableEngine.h"
#include "InterfaceModel.h"
#include "MessageService.h"
#include "Platform.h"
#include "RegisterMap.h"
#include "SimulatedMachine.h"
#include "WorstCase.h"

#include <iomanip>
#include <ostream>
#include <sstream>
#include <stdexcept>

namespace sim {
namespace {

// Measures by difference: measureExchange sets up a simulated machine, counts what the trace
// already holds, runs one SendAndReceive, counts again and keeps the change for each register.
// registerList fixes both the addresses that are counted and the column order, and printCosts
// relies on that order when it takes its headings from the first row. printWorstCases is separate:
// it runs no exchange here and tabulates the costs that the worst_case functions return.
struct Register {
  const char *name;
  std::vector<std::uint64_t> addresses; /* every byte address it is reached at */
};

std::vector<Register> registerList() {
  const std::uint64_t base = ENGINE_INTERFACE_BASE;
  const std::uint64_t hpet = HPET_BASE; /* TimerConfig 0 selects the first base */
  // The trace is counted by address, so a control and status register needs all four of its byte
  // addresses for an access that starts at its second, third or fourth byte to be attributed to
  // it.
  auto bytes = [](std::uint64_t address) {
    return std::vector<std::uint64_t>{address, address + 1, address + 2, address + 3};
  };
  return {
      {"HostBufferWindow", {base + HOST_BUFFER_WINDOW_OFFSET}},
      {"HostControlStatus", bytes(base + HOST_CONTROL_STATUS_OFFSET)},
      {"EngineBufferWindow", {base + ENGINE_BUFFER_WINDOW_OFFSET}},
      {"EngineControlStatus", bytes(base + ENGINE_CONTROL_STATUS_OFFSET)},
      {"PCI configuration",
       {INTERFACE_BAR_LOW_ADDRESS, INTERFACE_BAR_HIGH_ADDRESS, INTERFACE_COMMAND_ADDRESS}},
      {"TimerConfig", {TIMER_CONFIG_ADDRESS}},
      {"HPET capabilities", {hpet + HPET_CAPABILITIES_OFFSET}},
      {"HPET configuration", {hpet + HPET_CONFIGURATION_OFFSET}},
      {"HPET main counter", {hpet + HPET_MAIN_COUNTER_OFFSET}},
  };
}

/* The record as the start-up builds it. */
ENGINE_MESSAGE_PPI serviceRecord() {
  ENGINE_MESSAGE_PPI record{};
  record.InitializeInterface = InitializeInterface;
  record.GetFirmwareStatus = GetFirmwareStatus;
  record.WaitEngineReady = WaitEngineReady;
  record.SendAndReceive = SendAndReceive;
  record.SendMessage = SendMessage;
  record.ReceiveMessage = ReceiveMessage;
  return record;
}

} // namespace

const RegisterCount &ExchangeCosts::at(const std::string &name) const {
  for (const RegisterCount &r : registers) {
    if (r.name == name) {
      return r;
    }
  }
  // An unknown name throws instead of giving zero counts; so does any name when measureExchange
  // returned early, as the list is then empty.
  throw std::out_of_range(name);
}

ExchangeCosts measureExchange(std::uint32_t requestLength, std::uint32_t replyLength) {
  MachineConfig config;
  // The base programmed here has to be the one registerList computes its addresses from; with
  // another, the interface accesses would not match the list.
  config.platform.barAddress = ENGINE_INTERFACE_BASE;
  config.platform.command = PCI_COMMAND_DECODE_BITS;
  config.active = true;
  SimulatedMachine machine(config);
  Platform &platform = machine.platform;
  machine.engine.setResponder([replyLength](const EngineMessage &request) -> std::optional<EngineReply> {
    EngineReply reply;
    // One header dword plus the payload rounded up to whole dwords: 5 bytes give 1 + 8 / 4 = 3
    // dwords, 0 bytes give the header alone.
    reply.dwords.assign(1 + (replyLength + 3) / 4, 0xA5A5A5A5u);
    reply.dwords[0] = engineHeader(request.engineAddress(), request.hostAddress(), replyLength);
    return reply;
  });
  ENGINE_MESSAGE_PPI record = serviceRecord();

  ExchangeCosts costs;
  costs.requestLength = requestLength;
  costs.replyLength = replyLength;
  // Initialization comes before the first count, so its accesses and time stay out of the result.
  if (InitializeInterface() != EFI_SUCCESS) {
    costs.status = EFI_DEVICE_ERROR;
    return costs;
  }

  // The call gets one buffer for request and reply, so it has the maximum size whatever
  // requestLength is; the request's own length travels in the header.
  std::vector<UINT32> message(MESSAGE_MAX_DWORDS, 0);
  message[0] = engineHeader(0x07, 0x21, requestLength);
  UINT32 length = MESSAGE_MAX_LENGTH;

  Trace &trace = platform.trace();
  const std::uint64_t accessesBefore = trace.size();
  std::vector<RegisterCount> before;
  const std::vector<Register> list = registerList();
  // before[i] belongs to list[i]; the subtraction after the exchange depends on both loops walking
  // the same list.
  for (const Register &r : list) {
    RegisterCount c{r.name};
    for (std::uint64_t address : r.addresses) {
      c.reads += trace.count(address, Rw::Read);
      c.writes += trace.count(address, Rw::Write);
    }
    before.push_back(c);
  }
  const std::uint64_t start = platform.clock().now();

  costs.status = SendAndReceive(&record, message.data(), &length);

  costs.ticks = platform.clock().now() - start;
  costs.total = trace.size() - accessesBefore;
  std::uint64_t counted = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    RegisterCount c{list[i].name};
    for (std::uint64_t address : list[i].addresses) {
      c.reads += trace.count(address, Rw::Read);
      c.writes += trace.count(address, Rw::Write);
    }
    // The trace still holds the earlier accesses: 12 reads now and 5 before make 7 for the
    // exchange.
    c.reads -= before[i].reads;
    c.writes -= before[i].writes;
    counted += c.reads + c.writes;
    costs.registers.push_back(c);
  }
  // Whatever no listed address accounts for: a total of 40 with 38 counted leaves 2. An address
  // listed twice would be counted twice and could wrap this unsigned difference.
  costs.other = costs.total - counted;
  return costs;
}

void printCosts(std::ostream &out, const std::vector<ExchangeCosts> &rows) {
  if (rows.empty()) {
    return;
  }
  out << "| Request / reply bytes |";
  for (const RegisterCount &r : rows.front().registers) {
    out << ' ' << r.name << " R/W |";
  }
  out << " Total | Ticks | µs |\n|---|";
  for (std::size_t i = 0; i < rows.front().registers.size(); ++i) {
    out << "---|";
  }
  out << "---|---|---|\n";
  for (const ExchangeCosts &row : rows) {
    out << "| " << row.requestLength << " / " << row.replyLength << " |";
    for (const RegisterCount &r : row.registers) {
      out << ' ' << r.reads << '/' << r.writes << " |";
    }
    // A stream of its own keeps the fixed format and the precision from sticking to the caller's
    // stream.
    std::ostringstream us;
    us << std::fixed << std::setprecision(1) << ticksToMicroseconds(row.ticks);
    out << ' ' << row.total << " | " << row.ticks << " | " << us.str() << " |";
    if (row.status != EFI_SUCCESS || row.other != 0) {
      out << " status 0x" << std::hex << row.status << std::dec << ", " << row.other << " other accesses";
    }
    out << '\n';
  }
}

} // namespace sim

namespace sim {

void printWorstCases(std::ostream &out) {
  namespace wc = worst_case;
  struct Row {
    const char *operation;
    wc::Cost cost;        /* on a running counter, and on any counter */
    wc::Cost stoppedCost; /* on a counter that does not move */
  };
  const Row rows[] = {
      {"EngineInterfacePeiEntry", wc::entry(), wc::entry(wc::UNMOVING_COUNTER)},
      {"InitializeInterface", wc::initializeInterface(), wc::initializeInterface(wc::UNMOVING_COUNTER)},
      {"WaitEngineReady", wc::waitEngineReady(), wc::waitEngineReady(wc::UNMOVING_COUNTER)},
      {"SendMessage", wc::sendMessage(), wc::sendMessage(wc::UNMOVING_COUNTER)},
      {"ReceiveMessage", wc::receiveMessage(), wc::receiveMessage(wc::UNMOVING_COUNTER)},
      {"SendAndReceive", wc::sendAndReceive(), wc::sendAndReceive(wc::UNMOVING_COUNTER)},
  };
  out << "| Operation | Worst case (ticks) | Seconds | Deadlines and stalls | Drains | Messages "
         "| Deadline tests, counter not moving | Accesses, counter not moving | Deadline tests, any counter "
         "|\n"
         "|---|---|---|---|---|---|---|---|---|\n";
  // Time comes from the running-counter cost alone; the stopped cost supplies only two count
  // columns. 14318180 ticks are 1000 ms and print as 1.00.
  for (const Row &row : rows) {
    std::ostringstream seconds;
    seconds << std::fixed << std::setprecision(2) << ticksToMilliseconds(row.cost.ticks) / 1000.0;
    out << "| " << row.operation << " | " << row.cost.ticks << " | " << seconds.str() << " | "
        << row.cost.waits << " | " << row.cost.drains << " | " << row.cost.frames << " | "
        << row.stoppedCost.tests << " | " << row.stoppedCost.boundAccesses() << " | " << row.cost.tests
        << " |\n";
  }
}

} // namespace sim
