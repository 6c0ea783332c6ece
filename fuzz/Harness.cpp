/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The fuzz harness: platform, plans taken from the fuzzer's bytes, calls with
  their budgets, and the properties checked after every call.
**/
#include "Harness.h"

#include "EngineInterfacePei.h"
#include "EngineMessagePpi.h"
#include "ScriptableEngine.h"
#include "FuzzInput.h"
#include "Layers.h"
#include "PeiFoundation.h"
#include "Platform.h"
#include "SimulatedMachine.h"
#include "WorstCase.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace fuzz {
namespace {

namespace wc = sim::worst_case;

/* ---- Hardware and firmware facts the properties rest on ---------------- */

constexpr EFI_GUID MESSAGE_PPI_GUID = {
    0xC46A5134, 0xA64E, 0x4FCF, {0xB5, 0x74, 0x04, 0x7E, 0xD5, 0x53, 0x33, 0xFF}};
constexpr EFI_GUID STATUS_PPI_GUID = {
    0x2160C9E0, 0x9708, 0x48E7, {0xBC, 0x69, 0x0A, 0x97, 0x0C, 0xA8, 0x0E, 0xCC}};
constexpr EFI_GUID STATUS_HOB_GUID = {
    0x5B29C66F, 0xCE8A, 0x4B2B, {0xB8, 0xFB, 0xC6, 0x9F, 0x60, 0x60, 0x5D, 0x0E}};
constexpr EFI_GUID SETUP_GUID = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};

constexpr std::size_t SETUP_SIZE = 1110;
constexpr std::size_t SETUP_ENABLE_BYTE = 966;
constexpr std::size_t SETUP_POLICY_BYTE = 986;
constexpr EFI_BOOT_MODE S3_RESUME = 0x11;
/* The foundation's pool and HOB list, each: the entry allocates its record
   and a descriptor from the pool (under 100 bytes) and creates one HOB of a
   few bytes behind the PHIT (under 100 bytes with the end HOB), so this
   leaves room ten times over, and a fresh foundation poisons 2 KiB in place
   of the default 128 KiB. */
constexpr std::size_t FOUNDATION_BYTES = 1024;
constexpr std::uint32_t FIRMWARE_NORMAL = 2;
constexpr std::uint32_t HPET_ENABLE = 0x1;
constexpr std::uint32_t TIMER_DECODE = 0x80;

/* Access costs the fuzzer may pick, as powers of two from 16 Ki to 256 Ki
   ticks: a timeout comes after hundreds of accesses instead of a million
   (as at the real 14 ticks), yet the longest call still makes some 10^5 to
   10^6 of them, and overshooting a deadline by a poll stays small beside it. */
constexpr unsigned COST_SHIFT_MIN = 14;
constexpr unsigned COST_SHIFTS = 5;
constexpr unsigned COST_SHIFT_DEFAULT = 2; /* 64 Ki ticks */

/* ---- Operations, their worst cases and figures --------------------------- */

enum Operation : unsigned {
  OP_INITIALIZE,
  OP_FIRMWARE_STATUS,
  OP_WAIT_READY,
  OP_SEND_AND_RECEIVE,
  OP_SEND,
  OP_RECEIVE,
  OP_ENTRY,
  OPERATIONS
};

constexpr std::array<const char *, OPERATIONS> OPERATION_NAMES = {
    "InitializeInterface", "GetFirmwareStatus", "WaitEngineReady",        "SendAndReceive",
    "SendMessage",         "ReceiveMessage",    "EngineInterfacePeiEntry"};

/* The operation's worst case when no deadline takes more than `limit` tests. */
wc::Cost WorstCase(Operation op, std::uint64_t limit = wc::ANY_COUNTER) {
  switch (op) {
  case OP_INITIALIZE:
    return wc::initializeInterface(limit);
  case OP_FIRMWARE_STATUS:
    return wc::getFirmwareStatus(limit);
  case OP_WAIT_READY:
    return wc::waitEngineReady(limit);
  case OP_SEND_AND_RECEIVE:
    return wc::sendAndReceive(limit);
  case OP_SEND:
    return wc::sendMessage(limit);
  case OP_RECEIVE:
    return wc::receiveMessage(limit);
  case OP_ENTRY:
  case OPERATIONS:
    break;
  }
  return wc::entry(limit);
}

struct Figures {
  std::uint64_t calls = 0;
  std::uint64_t maxAccesses = 0;
  std::uint64_t maxTicks = 0;
  double maxShare = 0; /* of the call's bound at its access cost */
};
/* With a running counter, and with one that does not reach its deadlines. */
std::array<Figures, OPERATIONS> gRunning;
std::array<Figures, OPERATIONS> gBroken;
const char *gFiguresPath = nullptr;

void WriteFigures() {
  std::FILE *out = std::fopen(gFiguresPath, "w");
  if (out == nullptr) {
    return;
  }
  std::fprintf(out, "operation calls max_accesses max_ticks worst_case_ticks max_share_of_bound "
                    "broken_counter_calls broken_counter_max_accesses\n");
  for (unsigned op = 0; op < OPERATIONS; ++op) {
    std::fprintf(out, "%s %llu %llu %llu %llu %.4f %llu %llu\n", OPERATION_NAMES[op],
                 static_cast<unsigned long long>(gRunning[op].calls),
                 static_cast<unsigned long long>(gRunning[op].maxAccesses),
                 static_cast<unsigned long long>(gRunning[op].maxTicks),
                 static_cast<unsigned long long>(WorstCase(static_cast<Operation>(op)).ticks),
                 gRunning[op].maxShare, static_cast<unsigned long long>(gBroken[op].calls),
                 static_cast<unsigned long long>(gBroken[op].maxAccesses));
  }
  std::fclose(out);
}

/* A distinct edge for each sixty-fourth of the worst case that a call
   reaches, so the fuzzer keeps inputs that make calls longer. */
volatile unsigned gSink;
template <unsigned Op> [[gnu::noinline]] void NoteLength(unsigned step) {
  switch (step) {
#define LENGTH_STEP(n)                                                                                       \
  case n:                                                                                                    \
    gSink = gSink + n + Op;                                                                                  \
    break;
#define LENGTH_STEPS_8(n)                                                                                    \
  LENGTH_STEP(n)                                                                                             \
  LENGTH_STEP(n + 1)                                                                                         \
  LENGTH_STEP(n + 2)                                                                                         \
  LENGTH_STEP(n + 3) LENGTH_STEP(n + 4) LENGTH_STEP(n + 5) LENGTH_STEP(n + 6) LENGTH_STEP(n + 7)
    LENGTH_STEPS_8(0)
    LENGTH_STEPS_8(8)
    LENGTH_STEPS_8(16)
    LENGTH_STEPS_8(24)
    LENGTH_STEPS_8(32)
    LENGTH_STEPS_8(40)
    LENGTH_STEPS_8(48)
    LENGTH_STEPS_8(56)
#undef LENGTH_STEPS_8
#undef LENGTH_STEP
  default:
    gSink = gSink + 1000 + Op;
    break;
  }
}
using NoteFunction = void (*)(unsigned);
constexpr std::array<NoteFunction, OPERATIONS> NOTE_LENGTH = {
    NoteLength<0>, NoteLength<1>, NoteLength<2>, NoteLength<3>, NoteLength<4>, NoteLength<5>, NoteLength<6>};

/* In IA-32's layout the record is the 28 bytes the entry allocates. */
static_assert(sizeof(void *) != 4 || sizeof(ENGINE_MESSAGE_PPI) == 28);

bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) {
  return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0;
}

std::uint32_t LengthOf(std::uint32_t header) {
  return (header >> 16) & 0x1FF;
}
std::uint32_t PayloadDwordsOf(std::uint32_t length) {
  return (length + 3) / 4;
}

/* ---- The platform ---------------------------------------------------------- */

struct Rig {
  Rig(const sim::PlatformConfig &platformConfig, const sim::EngineConfig &engineConfig,
      sim::PeiConfig peiConfig)
      : machine({.platform = platformConfig,
                 .engine = engineConfig,
                 .pei = std::move(peiConfig),
                 .active = true}),
        interface(engine, platform.clock()), counter(platform) {
    platform.attachInterfaceRegisters(interface);
    platform.bus().replace(platform.hpet(), counter);
    counter.watchGaps(wc::ACCESSES_BETWEEN_COUNTER_READINGS);
  }
  Rig(const Rig &) = delete;
  Rig &operator=(const Rig &) = delete;

  std::uint64_t now() { return platform.clock().now(); }
  std::uint64_t accesses() { return platform.bus().accessCount(); }
  /* The counter runs for a wait that does not acquire the timebase itself. */
  bool counterRuns() { return counter.running() && platform.hpet().decoded() && platform.hpet().enabled(); }

  sim::SimulatedMachine machine;
  sim::Platform &platform = machine.platform;
  sim::ScriptableEngine &engine = machine.engine;
  sim::PeiFoundation &pei = machine.foundation();
  InterfaceLayer interface;
  CounterLayer counter;
  /* Set when the fuzzer moved the interface's base or took the function away,
     after which accesses to where it was are outside the map. */
  bool interfaceMoved = false;
  /* Nothing hostile so far: no engine fault, noise or scheduled change, deep
     enough buffers, a running counter, and every answer the echo. On such a
     machine an exchange must come out as the written behaviour gives it. */
  bool calm = false;
  std::uint64_t call = 0; /* the call the budget event belongs to */
  /* The engine's violations seen by the calls so far. */
  std::size_t violationsChecked = 0;
};

/* One call of the module, against its budget. */
class Call {
public:
  /* `acquires`: the operation brackets its waits with the timebase, so its
     counter runs whatever the platform left. */
  Call(Rig &rig, Operation op, bool acquires) : rig_(rig), op_(op) {
    running_ = rig.counter.running() && (acquires || rig.counterRuns());
    /* Held to the module's own bounds: in ticks on a running counter, in
       accesses on one that does not run, where each deadline ends after the
       tests the counter plan allows it. */
    const std::uint64_t cost = rig.platform.bus().accessCost();
    budget_ = running_ ? WorstCase(op).boundTicks(cost)
                       : WorstCase(op, rig.counter.testsPerDeadline()).boundAccesses() * cost;
    startTick_ = rig.now();
    startAccesses_ = rig.accesses();
    id_ = ++rig.call;
    rig.counter.startCall();
    rig.interface.engineReads.clear();
    rig.interface.hostWrites.clear();
    rig.platform.clock().at(startTick_ + budget_ + 1, [this, &rig, id = id_] {
      if (rig.call == id) {
        Fail("%s still running after %llu ticks, %llu accesses (%s counter; bound %llu ticks)",
             OPERATION_NAMES[op_], static_cast<unsigned long long>(rig.now() - startTick_),
             static_cast<unsigned long long>(rig.accesses() - startAccesses_),
             running_ ? "running" : "broken", static_cast<unsigned long long>(budget_));
      }
    });
  }
  ~Call() { ++rig_.call; }
  Call(const Call &) = delete;
  Call &operator=(const Call &) = delete;

  /* After the module returned. */
  void end() {
    ++rig_.call; /* the budget event does nothing now */
    rig_.counter.checkGap();
    const std::uint64_t ticks = rig_.now() - startTick_;
    const std::uint64_t accesses = rig_.accesses() - startAccesses_;
    Figures &figures = running_ ? gRunning[op_] : gBroken[op_];
    ++figures.calls;
    figures.maxAccesses = std::max(figures.maxAccesses, accesses);
    if (running_) {
      figures.maxTicks = std::max(figures.maxTicks, ticks);
      figures.maxShare =
          std::max(figures.maxShare, static_cast<double>(ticks) / static_cast<double>(budget_));
      const std::uint64_t worst = WorstCase(op_).ticks;
      NOTE_LENGTH[op_](worst == 0 ? 0
                                  : static_cast<unsigned>(std::min<std::uint64_t>(64, ticks * 64 / worst)));
    }
    /* Widths and directions are fixed in the code: an access the interface
       does not define is a fault whatever the engine did. A read of an empty
       window is not, when the registers lied about the pointers. */
    const std::vector<sim::ScriptableEngine::Violation> &violations = rig_.engine.violationRecords();
    for (; rig_.violationsChecked < violations.size(); ++rig_.violationsChecked) {
      const sim::ScriptableEngine::Violation &violation = violations[rig_.violationsChecked];
      if (violation.kind != ENGINE_VIOLATION_EMPTY_ENGINE_WINDOW_READ) {
        Fail("%s: %s", OPERATION_NAMES[op_], sim::ScriptableEngine::describe(violation).c_str());
      }
    }
    if (!rig_.interfaceMoved && rig_.platform.bus().unmappedCount() != 0) {
      const sim::UnmappedAccess &first = rig_.platform.bus().unmapped().front();
      Fail("%s: access outside the map at 0x%llX", OPERATION_NAMES[op_],
           static_cast<unsigned long long>(first.address));
    }
  }

private:
  Rig &rig_;
  Operation op_;
  bool running_ = true;
  std::uint64_t budget_ = 0;
  std::uint64_t startTick_ = 0;
  std::uint64_t startAccesses_ = 0;
  std::uint64_t id_ = 0;
};

void ExpectStatus(Operation op, EFI_STATUS status, std::initializer_list<EFI_STATUS> allowed) {
  if (std::find(allowed.begin(), allowed.end(), status) == allowed.end()) {
    Fail("%s returned 0x%llX, a status it does not document", OPERATION_NAMES[op],
         static_cast<unsigned long long>(status));
  }
}

CounterPlan TakeCounterPlan(FuzzInput &in) {
  CounterPlan plan;
  plan.mode = static_cast<CounterMode>(1 + in.below(6));
  plan.first = in.take<std::uint32_t>();
  plan.second = in.take<std::uint32_t>();
  if (plan.mode == CounterMode::StopsLater) {
    plan.second %= 4096;
  }
  if (plan.mode == CounterMode::Sequence) {
    const unsigned n = 1 + in.below(8);
    for (unsigned i = 0; i < n; ++i) {
      plan.sequence.push_back(in.take<std::uint32_t>());
    }
  }
  return plan;
}

std::uint64_t TakeAccessCost(FuzzInput &in) {
  return std::uint64_t{1} << (COST_SHIFT_MIN + in.below(COST_SHIFTS, COST_SHIFT_DEFAULT));
}

sim::PeiConfig EnabledPei() {
  sim::PeiConfig pei;
  pei.poolBytes = FOUNDATION_BYTES;
  pei.hobBytes = FOUNDATION_BYTES;
  std::vector<UINT8> setup(SETUP_SIZE, 0);
  setup[SETUP_ENABLE_BYTE] = 1;
  pei.variables.set(u"Setup", SETUP_GUID, setup);
  return pei;
}

/* Dwords unlike any other the run makes, so that a copy from the wrong place
   cannot match by chance. */
std::uint32_t Pattern(std::uint32_t stream, std::uint32_t index) {
  std::uint32_t x = (stream * 0x9E3779B1u) ^ (index * 0x85EBCA77u) ^ 0x5BD1E995u;
  x ^= x >> 15;
  x *= 0x2C1B3C6Du;
  x ^= x >> 12;
  return x;
}

/* ---- Platform changes the fuzzer schedules ------------------------------- */

enum Action : unsigned {
  ACT_SET_READY,
  ACT_REQUEST_RESET,
  ACT_ENGINE_POINTERS,
  ACT_HOST_POINTERS,
  ACT_ENGINE_DEPTH,
  ACT_HOST_DEPTH,
  ACT_PLACE,
  ACT_TOGGLE_FAULT,
  ACT_DROP_AT_HOST_WRITE,
  ACT_DROP_AT_ENGINE_READ,
  ACT_LIE,
  ACT_FIRMWARE_STATUS,
  ACT_UNSOLICITED,
  ACT_BAR,
  ACT_PRESENCE,
  ACTIONS
};

/* Switches the fault of the table's kind `which` (modulo their number) on or off. */
void ToggleFault(sim::EngineFaults &faults, unsigned which) {
  bool &flag = faults[static_cast<ENGINE_FAULT>(which % ENGINE_FAULT_KINDS)];
  flag = !flag;
}

void Apply(Rig &rig, unsigned action, std::uint32_t arg, std::uint32_t stream) {
  sim::ScriptableEngine &engine = rig.engine;
  const auto low = static_cast<std::uint8_t>(arg);
  const auto high = static_cast<std::uint8_t>(arg >> 8);
  switch (action) {
  case ACT_SET_READY:
    engine.setReady((arg & 1) != 0);
    break;
  case ACT_REQUEST_RESET:
    engine.requestReset();
    break;
  case ACT_ENGINE_POINTERS:
    engine.setEnginePointers(low, high);
    break;
  case ACT_HOST_POINTERS:
    engine.setHostPointers(low, high);
    break;
  case ACT_ENGINE_DEPTH:
    engine.setEngineDepth(low);
    break;
  case ACT_HOST_DEPTH:
    engine.setHostDepth(low);
    break;
  case ACT_PLACE: {
    std::vector<std::uint32_t> dwords(1 + low % 8);
    for (std::size_t i = 0; i < dwords.size(); ++i) {
      dwords[i] = Pattern(stream, static_cast<std::uint32_t>(i));
    }
    dwords[0] = (high & 1) != 0 ? arg : dwords[0];
    engine.place(dwords);
    break;
  }
  case ACT_TOGGLE_FAULT:
    ToggleFault(engine.faults(), low);
    break;
  case ACT_DROP_AT_HOST_WRITE:
    engine.faults().dropReadyAtHostWrite = engine.hostWindowWrites() + 1 + low % 16;
    break;
  case ACT_DROP_AT_ENGINE_READ:
    engine.faults().dropReadyAtEngineRead = engine.engineWindowReads() + 1 + low % 16;
    break;
  case ACT_LIE:
    rig.interface.plant((arg & 0x20) != 0, arg);
    break;
  case ACT_FIRMWARE_STATUS:
    rig.platform.engineInterface().setFirmwareStatus(arg);
    break;
  case ACT_UNSOLICITED: {
    sim::EngineReply reply;
    const std::uint32_t length = (arg >> 16) & 0x1FF;
    reply.dwords.push_back(sim::engineHeader(low, high, length));
    for (std::uint32_t i = 0; i < PayloadDwordsOf(length); ++i) {
      reply.dwords.push_back(Pattern(stream, i + 1));
    }
    engine.send(reply);
    break;
  }
  case ACT_BAR: {
    /* No base, an unassigned BAR, a 64-bit base above 4 GiB, or the
       programmed base again. */
    sim::EngineInterfaceFunction &function = rig.platform.engineInterface();
    static constexpr std::array<std::uint32_t, 4> LOW = {0x0, 0xFFFFFFFFu, 0xFEDB0004u, 0xFEDB0000u};
    function.setBarLowRaw(LOW[low % 4]);
    function.setBarHigh(low % 4 == 2 ? 1 + high : 0);
    rig.interfaceMoved = true;
    break;
  }
  case ACT_PRESENCE:
    rig.platform.engineInterface().setPresent((arg & 1) != 0);
    rig.interfaceMoved = true;
    break;
  default:
    break;
  }
}

struct PlannedChange {
  std::uint64_t gap; /* accesses after the one before */
  unsigned action;
  std::uint32_t arg;
};

std::vector<PlannedChange> TakeChanges(FuzzInput &in, unsigned actions) {
  std::vector<PlannedChange> changes(in.below(17));
  for (PlannedChange &change : changes) {
    change.gap = in.take<std::uint16_t>();
    change.action = in.below(actions);
    change.arg = in.take<std::uint32_t>();
  }
  return changes;
}

/* Each change as a clock event, counted in accesses from now. */
void Schedule(Rig &rig, const std::vector<PlannedChange> &changes) {
  const std::uint64_t cost = rig.platform.bus().accessCost();
  std::uint64_t at = rig.now();
  std::uint32_t stream = 0x100;
  for (const PlannedChange &change : changes) {
    at += change.gap * cost;
    rig.platform.clock().at(at, [&rig, change, stream] { Apply(rig, change.action, change.arg, stream); });
    ++stream;
  }
}

/* ---- The message operations ---------------------------------------------- */

/* The dwords the module took out of EngineBufferWindow hold `message` as one
   run, in order: what a call delivered is what the engine sent. */
bool CameFromEngine(const std::vector<std::uint32_t> &reads, const std::uint32_t *message,
                    std::size_t count) {
  if (reads.size() < count) {
    return false;
  }
  for (std::size_t start = 0; start + count <= reads.size(); ++start) {
    if (std::equal(message, message + count, reads.begin() + static_cast<std::ptrdiff_t>(start))) {
      return true;
    }
  }
  return false;
}

/* The request as the engine must receive it: the bytes of the last dword
   beyond Length are zero. */
std::vector<std::uint32_t> Framed(const std::uint32_t *request) {
  const std::uint32_t length = LengthOf(request[0]);
  std::vector<std::uint32_t> framed(request, request + 1 + PayloadDwordsOf(length));
  if (length % 4 != 0) {
    framed.back() &= (1u << (8 * (length % 4))) - 1;
  }
  return framed;
}

bool WasWritten(const std::vector<std::uint32_t> &writes, const std::vector<std::uint32_t> &framed) {
  return std::search(writes.begin(), writes.end(), framed.begin(), framed.end()) != writes.end();
}

/* A caller's buffer of exactly `dwords` dwords on the heap, so that any
   access beyond it is an AddressSanitizer report. */
std::unique_ptr<std::uint32_t[]> Buffer(std::size_t dwords, std::uint32_t stream) {
  auto buffer = std::make_unique<std::uint32_t[]>(dwords);
  for (std::size_t i = 0; i < dwords; ++i) {
    buffer[i] = Pattern(stream, static_cast<std::uint32_t>(i)) | 0x1u;
  }
  return buffer;
}

void CheckReceived(Operation op, EFI_STATUS status, const std::uint32_t *message, std::uint32_t length,
                   std::uint32_t capacity, const Rig &rig) {
  const std::uint32_t received = LengthOf(message[0]);
  if (status == EFI_SUCCESS) {
    if (length != received || length > capacity) {
      Fail("%s succeeded with length %u for a header of Length %u and a capacity of %u", OPERATION_NAMES[op],
           length, received, capacity);
    }
    if (!rig.interfaceMoved &&
        !CameFromEngine(rig.interface.engineReads, message, 1 + PayloadDwordsOf(length))) {
      Fail("%s succeeded with %u dwords the engine did not send in that order", OPERATION_NAMES[op],
           1 + PayloadDwordsOf(length));
    }
  } else if (status == EFI_BUFFER_TOO_SMALL) {
    if (length != received || length <= capacity) {
      Fail("%s: buffer too small, length %u for a header of Length %u and a capacity of %u",
           OPERATION_NAMES[op], length, received, capacity);
    }
  }
}

void ReceiveOnce(Rig &rig, ENGINE_MESSAGE_PPI *record, std::uint32_t capacity, std::uint32_t stream) {
  const std::size_t dwords = 1 + PayloadDwordsOf(capacity);
  auto message = Buffer(dwords, stream);
  std::uint32_t length = capacity;
  Call call(rig, OP_RECEIVE, true);
  const EFI_STATUS status = record->ReceiveMessage(record, message.get(), &length);
  call.end();
  ExpectStatus(OP_RECEIVE, status,
               {EFI_SUCCESS, EFI_BUFFER_TOO_SMALL, EFI_NO_RESPONSE, EFI_NOT_READY, EFI_BAD_BUFFER_SIZE,
                EFI_TIMEOUT, EFI_OUT_OF_RESOURCES});
  CheckReceived(OP_RECEIVE, status, message.get(), length, capacity, rig);
  const bool zeroed = length == 0;
  const bool kept = length == capacity;
  if ((status == EFI_NO_RESPONSE || status == EFI_BAD_BUFFER_SIZE) && !zeroed) {
    Fail("ReceiveMessage returned 0x%llX with length %u, not 0", static_cast<unsigned long long>(status),
         length);
  }
  if ((status == EFI_TIMEOUT || status == EFI_OUT_OF_RESOURCES) && !kept) {
    Fail("ReceiveMessage returned 0x%llX with length %u, not the capacity %u",
         static_cast<unsigned long long>(status), length, capacity);
  }
  if (status == EFI_NOT_READY && !zeroed && !kept) {
    Fail("ReceiveMessage: not ready with length %u, neither 0 nor the capacity %u", length, capacity);
  }
}

void SendOnce(Rig &rig, ENGINE_MESSAGE_PPI *record, std::uint32_t header, std::uint32_t stream) {
  const std::size_t dwords = 1 + PayloadDwordsOf(LengthOf(header));
  auto message = Buffer(dwords, stream);
  message[0] = header;
  const std::vector<std::uint32_t> before(message.get(), message.get() + dwords);
  Call call(rig, OP_SEND, true);
  const EFI_STATUS status = record->SendMessage(record, message.get());
  call.end();
  ExpectStatus(OP_SEND, status, {EFI_SUCCESS, EFI_NOT_READY, EFI_TIMEOUT, EFI_OUT_OF_RESOURCES});
  if (!std::equal(before.begin(), before.end(), message.get())) {
    Fail("SendMessage wrote the caller's buffer");
  }
  /* Once the function moved away, the writes went to where it was. */
  if (status == EFI_SUCCESS && !rig.interfaceMoved &&
      !WasWritten(rig.interface.hostWrites, Framed(message.get()))) {
    Fail("SendMessage succeeded without writing the message into HostBufferWindow");
  }
}

void SendAndReceiveOnce(Rig &rig, ENGINE_MESSAGE_PPI *record, std::uint32_t header, std::uint32_t capacity,
                        std::uint32_t stream) {
  const std::size_t requestDwords = 1 + PayloadDwordsOf(LengthOf(header));
  const std::size_t dwords = std::max<std::size_t>(requestDwords, 1 + PayloadDwordsOf(capacity));
  auto message = Buffer(dwords, stream);
  message[0] = header;
  const std::vector<std::uint32_t> request(message.get(), message.get() + requestDwords);
  std::uint32_t length = capacity;
  Call call(rig, OP_SEND_AND_RECEIVE, true);
  const EFI_STATUS status = record->SendAndReceive(record, message.get(), &length);
  call.end();
  ExpectStatus(OP_SEND_AND_RECEIVE, status,
               {EFI_SUCCESS, EFI_BUFFER_TOO_SMALL, EFI_NO_RESPONSE, EFI_NOT_READY, EFI_BAD_BUFFER_SIZE,
                EFI_TIMEOUT, EFI_OUT_OF_RESOURCES});
  CheckReceived(OP_SEND_AND_RECEIVE, status, message.get(), length, capacity, rig);
  if (rig.calm) {
    /* The echo comes back under the request's header, from the engine
       address the request went to. */
    const std::uint32_t replyLength = LengthOf(header);
    const EFI_STATUS expected = replyLength > capacity ? EFI_BUFFER_TOO_SMALL : EFI_SUCCESS;
    if (status != expected || length != replyLength) {
      Fail("SendAndReceive with a calm engine returned 0x%llX and length %u for a reply of Length %u and a "
           "capacity of %u",
           static_cast<unsigned long long>(status), length, replyLength, capacity);
    }
    const std::uint8_t engineAddress = header & 0xFF;
    const std::vector<std::uint32_t> flowControl = {
        FLOW_CONTROL_HEADER,
        FLOW_CONTROL_COMMAND | std::uint32_t{engineAddress} << 8 | (header & 0xFF00) << 8, 0};
    if (engineAddress == record->FlowControlAddress && !WasWritten(rig.interface.hostWrites, flowControl)) {
      Fail("SendAndReceive: a reply from the flow-control address 0x%02X drew no flow-control message",
           engineAddress);
    }
  }
  if (status != EFI_SUCCESS && status != EFI_BUFFER_TOO_SMALL) {
    if (length != capacity) {
      Fail("SendAndReceive failed with length %u, not the capacity %u given", length, capacity);
    }
    if (!std::equal(request.begin(), request.end(), message.get())) {
      Fail("SendAndReceive failed without the request back in the caller's buffer");
    }
  }
}

/* The fuzzer's engine: each message the engine takes draws the next answer
   from the input, from the sensible echo to a reply whose header, size and
   pace have nothing to do with the request. */
std::optional<sim::EngineReply> Answer(FuzzInput &in, std::uint64_t cost, std::uint32_t &replies,
                                       const sim::EngineMessage &request) {
  const unsigned kind = in.below(4);
  if (kind == 0) {
    return sim::ScriptableEngine::echo(request);
  }
  if (kind == 1) {
    return std::nullopt;
  }
  sim::EngineReply reply;
  const std::uint32_t header = in.take<std::uint32_t>(
      sim::engineHeader(request.engineAddress(), request.hostAddress(), request.length()));
  const unsigned payload =
      in.take<std::uint8_t>(static_cast<std::uint8_t>(PayloadDwordsOf(LengthOf(header)))) % 140;
  const std::uint32_t stream = 0x1000 + ++replies;
  reply.dwords.push_back(header);
  for (unsigned i = 0; i < payload; ++i) {
    reply.dwords.push_back(Pattern(stream, i));
  }
  const std::uint64_t unit = std::max<std::uint64_t>(cost / 8, 1);
  reply.delay = in.take<std::uint8_t>() * unit;
  reply.pieceDwords = in.below(8);
  reply.pieceInterval = in.take<std::uint8_t>() * unit;
  if (kind == 3) {
    reply.stopAfter = in.take<std::uint8_t>() % (payload + 2);
  }
  return reply;
}

/* ---- The entry ------------------------------------------------------------- */

struct EntryPlan {
  sim::PlatformConfig platform;
  sim::EngineConfig engine;
  unsigned faults = 0;
  bool variablePpi = true;
  bool setupStored = true;
  EFI_STATUS variableStatus = EFI_SUCCESS;
  std::size_t setupSize = SETUP_SIZE;
  std::uint8_t enable = 1;
  std::uint8_t policy = 0;
  EFI_BOOT_MODE bootMode = 0;
  unsigned failingPool = 0; /* 1 or 2: that AllocatePool fails */
  bool failingHob = false;
  std::vector<PlannedChange> changes;
  std::optional<CounterPlan> counter;
};

EntryPlan TakeEntryPlan(FuzzInput &in, Counter counter) {
  EntryPlan plan;
  sim::PlatformConfig &p = plan.platform;
  p.trace = false;
  p.accessCost = TakeAccessCost(in);
  p.firmwareStatus = in.take<std::uint32_t>(FIRMWARE_NORMAL);
  p.auxFirmwareStatus = in.take<std::uint32_t>(0xA7);
  p.command = in.take<std::uint16_t>();
  const std::uint8_t shape = in.take<std::uint8_t>();
  p.interfacePresent = (shape & 0x01) == 0;
  p.identification = (shape & 0x02) == 0 ? 0x7E405EA1u : 0xFFFFFFFFu;
  p.barType = (shape & 0x04) == 0 ? sim::BarType::Memory32 : sim::BarType::Memory64;
  p.hpetEnabled = (shape & 0x08) != 0;
  p.descriptorPresent = (shape & 0x10) == 0;
  p.descriptorSignature = (shape & 0x20) == 0 ? sim::FlashDescriptor::SIGNATURE : in.take<std::uint32_t>();
  /* The bridge may report its block with flag bits set, or elsewhere. */
  static constexpr std::array<std::uint32_t, 4> BLOCKS = {0xFED1C000u, 0xFED1C000u, 0xFED18000u, 0xE0000000u};
  p.blockBaseRegister = BLOCKS[(shape >> 6) & 3] | (in.take<std::uint8_t>() & 0xF);
  p.barHigh = in.take<std::uint32_t>();
  p.chipsetControl = in.take<std::uint32_t>();
  p.functionDisable = in.take<std::uint32_t>();
  p.timerConfig = in.take<std::uint32_t>();
  p.hpetCounterStart = in.take<std::uint32_t>();
  p.descriptorData[sim::FlashDescriptor::selector(4, 0)] = in.take<std::uint32_t>(0x1234);

  const std::uint64_t unit = std::max<std::uint64_t>(p.accessCost / 8, 1);
  plan.engine.readyAtStart = (in.take<std::uint8_t>() & 1) == 0;
  plan.engine.resetDelay = in.take<std::uint8_t>(1) * unit;
  plan.engine.hostReadyDelay = in.take<std::uint8_t>() * unit;
  plan.faults = in.take<std::uint8_t>();

  const std::uint8_t pei = in.take<std::uint8_t>();
  plan.variablePpi = (pei & 0x01) == 0;
  plan.setupStored = (pei & 0x02) == 0;
  static constexpr std::array<EFI_STATUS, 4> VARIABLE_RESULTS = {EFI_SUCCESS, EFI_NOT_FOUND, EFI_DEVICE_ERROR,
                                                                 EFI_INVALID_PARAMETER};
  plan.variableStatus = VARIABLE_RESULTS[(pei >> 2) & 3];
  plan.failingPool = (pei >> 4) % 3 == 0 ? 0 : (pei >> 4) % 3;
  plan.failingHob = (pei & 0x80) != 0;
  plan.setupSize = in.take<std::uint16_t>(SETUP_SIZE) % 1300;
  plan.enable = in.take<std::uint8_t>(1);
  plan.policy = in.take<std::uint8_t>();
  plan.bootMode = in.take<std::uint8_t>();
  plan.changes = TakeChanges(in, ACTIONS);
  if (counter == Counter::Arbitrary) {
    plan.counter = TakeCounterPlan(in);
  }
  return plan;
}

sim::PeiConfig PeiFor(const EntryPlan &plan) {
  sim::PeiConfig pei;
  pei.poolBytes = FOUNDATION_BYTES;
  pei.hobBytes = FOUNDATION_BYTES;
  pei.installVariablePpi = plan.variablePpi;
  pei.variableReadStatus = plan.variableStatus;
  if (plan.setupStored) {
    std::vector<UINT8> setup(plan.setupSize, 0);
    if (plan.setupSize > SETUP_ENABLE_BYTE) {
      setup[SETUP_ENABLE_BYTE] = plan.enable;
    }
    if (plan.setupSize > SETUP_POLICY_BYTE) {
      setup[SETUP_POLICY_BYTE] = plan.policy;
    }
    pei.variables.set(u"Setup", SETUP_GUID, setup);
  }
  pei.bootMode = plan.bootMode;
  if (plan.failingPool != 0) {
    pei.poolFailures = sim::CallFailures::call(plan.failingPool);
  }
  if (plan.failingHob) {
    pei.hobFailures = sim::CallFailures::call(1);
  }
  return pei;
}

/* What one boot left behind, to compare with a second boot. */
struct EntryOutcome {
  EFI_STATUS status = 0;
  unsigned services = 0;
  unsigned statusPpis = 0;
  bool serviceBeforeStatus = true;
  int statusByte = -1;
  int hobBit0 = -1;
  int hobBits7To1 = -1;
  std::uint64_t accesses = 0;
  std::uint64_t ticks = 0;
  std::uint32_t timerConfig = 0;
  std::uint32_t hpetConfiguration = 0;
  std::uint32_t functionDisable = 0;
  std::uint32_t chipsetControl = 0;
  std::uint32_t descriptorControl = 0;
  std::uint32_t barLow = 0;
  std::uint16_t command = 0;
  std::uint64_t resets = 0;
  std::uint64_t hostControlWrites = 0;
  bool operator==(const EntryOutcome &) const = default;
};

EntryOutcome Boot(const EntryPlan &plan, bool figures) {
  Rig rig(plan.platform, plan.engine, PeiFor(plan));
  for (unsigned bit = 0; bit < ENGINE_FAULT_KINDS; ++bit) {
    if ((plan.faults & (1u << bit)) != 0) {
      ToggleFault(rig.engine.faults(), bit);
    }
  }
  if (plan.counter) {
    rig.counter.follow(*plan.counter);
  }
  Schedule(rig, plan.changes);

  EntryOutcome out;
  const std::uint64_t startTick = rig.now();
  const std::uint64_t startAccesses = rig.accesses();
  {
    Call call(rig, OP_ENTRY, true);
    out.status = rig.pei.dispatch(EngineInterfacePeiEntry);
    if (figures) {
      call.end();
    }
  }
  out.ticks = rig.now() - startTick;
  out.accesses = rig.accesses() - startAccesses;

  for (const sim::PpiInstallation &installation : rig.pei.installations()) {
    if (SameGuid(installation.guid, MESSAGE_PPI_GUID)) {
      ++out.services;
    } else if (SameGuid(installation.guid, STATUS_PPI_GUID)) {
      out.serviceBeforeStatus = out.serviceBeforeStatus && out.statusPpis == 0;
      ++out.statusPpis;
      out.statusByte = *static_cast<const UINT8 *>(installation.ppi);
    }
  }
  if (out.services != 0 && out.statusPpis == 0) {
    out.serviceBeforeStatus = false;
  }
  if (const EFI_HOB_GUID_TYPE *hob = rig.pei.findGuidHob(STATUS_HOB_GUID)) {
    const auto *status = reinterpret_cast<const ENGINE_STATUS_HOB *>(hob);
    out.hobBit0 = status->AuxStatusBit0;
    out.hobBits7To1 = status->AuxStatusBits7To1;
  }
  out.timerConfig = rig.platform.chipset().timerConfig();
  out.hpetConfiguration = rig.platform.hpet().configuration();
  out.functionDisable = rig.platform.chipset().functionDisable();
  out.chipsetControl = rig.platform.chipsetControl().value();
  out.descriptorControl = rig.platform.chipset().descriptorControl();
  out.barLow = rig.platform.engineInterface().barLow();
  out.command = rig.platform.engineInterface().command();
  out.resets = rig.engine.resets();
  out.hostControlWrites = rig.engine.hostControlWrites().size();

  if (out.services == 1) {
    const EFI_PEI_PPI_DESCRIPTOR *descriptor = rig.pei.findPpi(MESSAGE_PPI_GUID);
    const auto *record = static_cast<const ENGINE_MESSAGE_PPI *>(descriptor->Ppi);
    if (record->InitializeInterface == nullptr || record->GetFirmwareStatus == nullptr ||
        record->WaitEngineReady == nullptr || record->SendAndReceive == nullptr ||
        record->SendMessage == nullptr || record->ReceiveMessage == nullptr ||
        record->FlowControlAddress != 0) {
      Fail("the published service record is not filled as built");
    }
  }
  return out;
}

void CheckEntry(const EntryPlan &plan, const EntryOutcome &out) {
  ExpectStatus(
      OP_ENTRY, out.status,
      {EFI_SUCCESS, EFI_UNSUPPORTED, EFI_DEVICE_ERROR, EFI_NOT_READY, EFI_TIMEOUT, EFI_OUT_OF_RESOURCES});
  if (out.statusPpis != 1) {
    Fail("the status PPI was installed %u times", out.statusPpis);
  }
  if (out.services > 1 || !out.serviceBeforeStatus) {
    Fail("the message service was installed %u times, or after the status PPI", out.services);
  }
  const bool hob = out.hobBit0 >= 0;
  if (out.statusByte != ((out.services == 1 && hob) ? 1 : 0)) {
    Fail("status byte %d with the service %s and the status HOB %s", out.statusByte,
         out.services == 1 ? "installed" : "not installed", hob ? "created" : "not created");
  }
  if (out.services == 1 && out.status != EFI_SUCCESS) {
    Fail("the service was installed, and the entry returned 0x%llX",
         static_cast<unsigned long long>(out.status));
  }
  if (hob && out.services != 1) {
    Fail("a status HOB without the service");
  }
  const std::uint32_t aux = plan.platform.auxFirmwareStatus;
  if (hob &&
      (out.hobBit0 != static_cast<int>(aux & 1) || out.hobBits7To1 != static_cast<int>((aux >> 1) & 0x7F))) {
    Fail("status HOB bytes %d %d for an auxiliary status of 0x%X", out.hobBit0, out.hobBits7To1, aux);
  }
  if ((out.chipsetControl & 1) == 0) {
    Fail("ChipsetControl bit 0 is clear after the entry");
  }
  /* FunctionDisable: bits are only ever added, and only on an S3 resume
     after the service was published. */
  const std::uint32_t before = plan.platform.functionDisable;
  if ((out.functionDisable & before) != before) {
    Fail("FunctionDisable lost bits: 0x%X became 0x%X", before, out.functionDisable);
  }
  std::uint32_t expected = before;
  if (out.services == 1 && plan.bootMode == S3_RESUME && (plan.policy & 0x08) == 0) {
    expected |= (plan.policy & 0x01) != 0 ? 0x18u : 0x1Eu;
  }
  if (out.functionDisable != expected) {
    Fail("FunctionDisable 0x%X after the entry, 0x%X expected (boot mode 0x%X, policy 0x%X)",
         out.functionDisable, expected, static_cast<unsigned>(plan.bootMode), plan.policy);
  }
  /* Every bracket gives the HPET back as it found it: TimerConfig as it was,
     and the counter as it was when decoding was on (a release from decoding
     off stops it). Only a failed initialization, at its base lookup, may
     leave the timebase acquired. */
  if (out.status == EFI_NOT_READY) {
    return;
  }
  const std::uint32_t timerBefore = plan.platform.timerConfig;
  const std::uint32_t enableBefore = plan.platform.hpetEnabled ? HPET_ENABLE : 0;
  const std::uint32_t enableAfter = out.hpetConfiguration & HPET_ENABLE;
  const bool counterKept = (timerBefore & TIMER_DECODE) != 0
                               ? enableAfter == enableBefore
                               : enableAfter == 0 || enableAfter == enableBefore;
  if (out.timerConfig != timerBefore || !counterKept) {
    Fail("the HPET was not left as found: TimerConfig 0x%X (was 0x%X), counter %s (was %s)", out.timerConfig,
         timerBefore, enableAfter != 0 ? "running" : "stopped", enableBefore != 0 ? "running" : "stopped");
  }
}

} // namespace

void InitializeFigures() {
  gFiguresPath = std::getenv("ENGINE_FUZZ_FIGURES");
  if (gFiguresPath != nullptr && *gFiguresPath != '\0') {
    std::atexit(WriteFigures);
  }
}

void RunMessageInput(const std::uint8_t *data, std::size_t size, Counter counterUse) {
  FuzzInput in(data, size);
  sim::PlatformConfig platform;
  platform.trace = false;
  platform.firmwareStatus = FIRMWARE_NORMAL;
  platform.accessCost = TakeAccessCost(in);
  const std::uint64_t cost = platform.accessCost;
  Rig rig(platform, sim::EngineConfig{}, EnabledPei());

  {
    Call call(rig, OP_ENTRY, true);
    const EFI_STATUS status = rig.pei.dispatch(EngineInterfacePeiEntry);
    call.end();
    if (status != EFI_SUCCESS || rig.pei.findPpi(MESSAGE_PPI_GUID) == nullptr) {
      Fail("the bring-up on a healthy platform returned 0x%llX without the service",
           static_cast<unsigned long long>(status));
    }
  }
  auto *record = static_cast<ENGINE_MESSAGE_PPI *>(rig.pei.findPpi(MESSAGE_PPI_GUID)->Ppi);
  record->FlowControlAddress = in.take<std::uint8_t>();

  /* The engine as the fuzzer makes it from here on. */
  const std::uint64_t unit = std::max<std::uint64_t>(cost / 8, 1);
  sim::EngineConfig &engine = rig.engine.config();
  engine.hostDepth = in.take<std::uint8_t>(0xFF);
  engine.engineDepth = in.take<std::uint8_t>(0xFF);
  engine.consumeInterval = in.take<std::uint8_t>() * unit;
  engine.resetDelay = in.take<std::uint8_t>(1) * unit;
  engine.hostReadyDelay = in.take<std::uint8_t>() * unit;
  const unsigned faults = in.take<std::uint8_t>();
  for (unsigned bit = 0; bit < ENGINE_FAULT_KINDS; ++bit) {
    if ((faults & (1u << bit)) != 0) {
      ToggleFault(rig.engine.faults(), bit);
    }
  }
  const std::uint32_t noiseMask = in.take<std::uint32_t>();
  const std::uint8_t noiseRate = in.take<std::uint8_t>();
  rig.interface.setNoise(noiseMask, noiseRate, in.take<std::uint32_t>());
  std::uint32_t replies = 0;
  rig.engine.setResponder([&in, cost, &replies, &rig](const sim::EngineMessage &request) {
    std::optional<sim::EngineReply> reply = Answer(in, cost, replies, request);
    const std::optional<sim::EngineReply> echo = sim::ScriptableEngine::echo(request);
    const bool echoed = reply.has_value() == echo.has_value() &&
                        (!reply || (reply->dwords == echo->dwords && reply->delay == 0 &&
                                    reply->pieceDwords == 0 && !reply->stopAfter));
    rig.calm = rig.calm && echoed;
    return reply;
  });
  const std::vector<PlannedChange> changes = TakeChanges(in, ACTIONS);
  Schedule(rig, changes);
  if (counterUse == Counter::Arbitrary) {
    rig.counter.follow(TakeCounterPlan(in));
  }
  rig.calm = (faults & 0x7F) == 0 && (noiseRate == 0 || noiseMask == 0) && changes.empty() &&
             rig.counter.running() && engine.consumeInterval == 0 &&
             std::min(engine.hostDepth, engine.engineDepth) > MESSAGE_MAX_DWORDS;

  const unsigned calls = 1 + in.below(4);
  for (unsigned n = 0; n < calls; ++n) {
    const auto op = static_cast<Operation>(in.below(6, OP_SEND_AND_RECEIVE));
    const std::uint32_t header = in.take<std::uint32_t>(sim::engineHeader(0x07, 0x21, 8));
    /* A capacity of its own, or one near the request's Length, which the
       echoed reply then has too. */
    const std::uint16_t room = in.take<std::uint16_t>(511);
    const std::uint32_t near = LengthOf(header) + (room & 7);
    const std::uint32_t capacity = (room & 0x8000) == 0 ? room : (near >= 4 ? near - 4 : 0);
    const std::uint32_t stream = 0x10 + n;
    switch (op) {
    case OP_INITIALIZE: {
      Call call(rig, op, true);
      const EFI_STATUS status = record->InitializeInterface();
      call.end();
      ExpectStatus(op, status, {EFI_SUCCESS, EFI_TIMEOUT, EFI_OUT_OF_RESOURCES});
      break;
    }
    case OP_FIRMWARE_STATUS: {
      constexpr std::uint32_t UNWRITTEN = 0x5EC0DE5Eu;
      std::uint32_t value = UNWRITTEN;
      const std::uint32_t before = rig.platform.engineInterface().firmwareStatus();
      Call call(rig, op, false);
      const EFI_STATUS status = record->GetFirmwareStatus(&value);
      call.end();
      ExpectStatus(op, status, {EFI_SUCCESS, EFI_DEVICE_ERROR});
      /* The register may change, or the function vanish, during the call. */
      const std::uint32_t after = rig.platform.engineInterface().firmwareStatus();
      const bool delivered =
          value == before || value == after || (rig.interfaceMoved && value == 0xFFFFFFFFu);
      if (status == EFI_SUCCESS ? !delivered : value != UNWRITTEN) {
        Fail("GetFirmwareStatus returned 0x%llX with 0x%X (the register held 0x%X, then 0x%X)",
             static_cast<unsigned long long>(status), value, before, after);
      }
      break;
    }
    case OP_WAIT_READY: {
      Call call(rig, op, false);
      const EFI_STATUS status = record->WaitEngineReady();
      call.end();
      ExpectStatus(op, status, {EFI_SUCCESS, EFI_TIMEOUT, EFI_OUT_OF_RESOURCES});
      break;
    }
    case OP_SEND_AND_RECEIVE:
      SendAndReceiveOnce(rig, record, header, capacity, stream);
      break;
    case OP_SEND:
      SendOnce(rig, record, header, stream);
      break;
    default:
      ReceiveOnce(rig, record, capacity, stream);
      break;
    }
  }
}

void RunEntryInput(const std::uint8_t *data, std::size_t size, Counter counter) {
  FuzzInput in(data, size);
  const EntryPlan plan = TakeEntryPlan(in, counter);
  const EntryOutcome first = Boot(plan, true);
  CheckEntry(plan, first);
  /* The module keeps no state of its own: a second boot on a fresh platform
     is the first boot again. */
  const EntryOutcome second = Boot(plan, false);
  if (!(second == first)) {
    Fail("a second boot differs from the first: status 0x%llX/0x%llX, %llu/%llu accesses, byte %d/%d",
         static_cast<unsigned long long>(first.status), static_cast<unsigned long long>(second.status),
         static_cast<unsigned long long>(first.accesses), static_cast<unsigned long long>(second.accesses),
         first.statusByte, second.statusByte);
  }
}

} // namespace fuzz
