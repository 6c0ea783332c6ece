/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The VCD trace. The access signals change at every access shown, and
  `count` (the accesses so far) changes at each, so that an access that
  repeats the one before is a change of its own; a folded poll loop shows
  its first pass and its last, and `folded_accesses` holds the number of
  accesses left out between them (`count` jumps by as many). Register
  signals hold what the bus last showed, unknown (x) bits until a read or
  write shows them. The call and the step are strings, for GTKWave, and
  numbers (`call_number`, `step_number`) named in the header's comment, for
  readers without GTKWave's string type.
**/
#include "TraceWriters.h"

#include "VirtualClock.h"

#include <ostream>

namespace sim::trace {

namespace {

class VcdWriter {
public:
  explicit VcdWriter(std::ostream &out) : out_(out) {}

  /* Declares a signal; `bits` 0 for a string. */
  std::size_t add(std::string name, unsigned bits) {
    std::string id;
    std::size_t n = signals_.size();
    do {
      id += static_cast<char>('!' + n % 94);
      n /= 94;
    } while (n != 0);
    signals_.push_back({std::move(name), bits, id, {}, {}});
    return signals_.size() - 1;
  }
  void scope(const std::string &name) { declarations_ += "$scope module " + name + " $end\n"; }
  void upscope() { declarations_ += "$upscope $end\n"; }
  void declare(std::size_t signal) {
    const Signal &s = signals_[signal];
    if (s.bits == 0) {
      declarations_ += "$var string 1 " + s.id + " " + s.name + " $end\n";
    } else if (s.bits == 1) {
      declarations_ += "$var wire 1 " + s.id + " " + s.name + " $end\n";
    } else {
      declarations_ += "$var wire " + std::to_string(s.bits) + " " + s.id + " " + s.name + " [" +
                       std::to_string(s.bits - 1) + ":0] $end\n";
    }
  }

  void header(const std::vector<std::string> &comment) {
    out_ << "$comment\n";
    for (const std::string &line : comment) {
      out_ << "  " << line << "\n";
    }
    out_ << "$end\n";
    out_ << "$version engine-boot $end\n";
    /* The finest unit VCD offers: a tick is a whole number of them. */
    out_ << "$timescale 1 fs $end\n";
    out_ << declarations_ << "$enddefinitions $end\n";
  }

  /* Values are written at the next time that differs. */
  void set(std::size_t signal, std::uint64_t value, std::uint64_t known = ~std::uint64_t{0}) {
    Signal &s = signals_[signal];
    std::string text;
    if (s.bits == 1) {
      text = (known & 1) == 0 ? "x" : (value & 1) != 0 ? "1" : "0";
    } else {
      text = "b";
      for (unsigned bit = s.bits; bit-- > 0;) {
        text += ((known >> bit) & 1) == 0 ? 'x' : ((value >> bit) & 1) != 0 ? '1' : '0';
      }
      text += ' ';
    }
    stage(s, text + s.id);
  }
  void setText(std::size_t signal, const std::string &value) {
    Signal &s = signals_[signal];
    std::string text = "s";
    for (char c : value) {
      text += c == ' ' ? '_' : c;
    }
    stage(s, text + " " + s.id);
  }

  void at(std::uint64_t time) {
    if (time != time_) {
      flush();
      time_ = time;
    }
  }
  /* Ends the dump at `time`, so that the last values last until then. */
  void finish(std::uint64_t time) {
    flush();
    if (!written_ || writtenTime_ != time) {
      out_ << '#' << time << '\n';
    }
  }
  void flush() {
    if (changes_.empty()) {
      return;
    }
    out_ << '#' << time_ << '\n';
    written_ = true;
    writtenTime_ = time_;
    if (first_) {
      out_ << "$dumpvars\n";
    }
    for (std::size_t index : changes_) {
      Signal &s = signals_[index];
      out_ << s.staged << '\n';
      s.written = s.staged;
    }
    if (first_) {
      out_ << "$end\n";
      first_ = false;
    }
    changes_.clear();
  }

private:
  struct Signal {
    std::string name;
    unsigned bits;
    std::string id;
    std::string written; /* the last value in the file */
    std::string staged;  /* the value at the current time */
  };
  void stage(Signal &s, std::string text) {
    const std::size_t index = static_cast<std::size_t>(&s - signals_.data());
    const bool listed = !s.staged.empty() && s.staged != s.written;
    s.staged = std::move(text);
    if (!listed && s.staged != s.written) {
      changes_.push_back(index);
    }
  }

  std::ostream &out_;
  std::vector<Signal> signals_;
  std::string declarations_;
  std::vector<std::size_t> changes_;
  std::uint64_t time_ = 0;
  bool first_ = true;
  bool written_ = false;
  std::uint64_t writtenTime_ = 0;
};

/* The signals of one control/status register. */
struct CsrSignals {
  std::size_t value, ready, reset, intGenerate, readPointer, writePointer, depth;

  void declare(VcdWriter &vcd, const std::string &name) {
    vcd.scope(name);
    value = vcd.add("value", 32);
    ready = vcd.add("Ready", 1);
    reset = vcd.add("Reset", 1);
    intGenerate = vcd.add("IntGenerate", 1);
    readPointer = vcd.add("ReadPointer", 8);
    writePointer = vcd.add("WritePointer", 8);
    depth = vcd.add("Depth", 8);
    for (std::size_t s : {value, ready, reset, intGenerate, readPointer, writePointer, depth}) {
      vcd.declare(s);
    }
    vcd.upscope();
  }
  void show(VcdWriter &vcd, const SeenRegister &r) {
    vcd.set(value, r.value, r.known);
    auto flag = [&](std::size_t signal, std::uint32_t mask) {
      vcd.set(signal, r.bit(mask) ? 1 : 0, r.knows(mask) ? 1 : 0);
    };
    flag(ready, CSR_READY);
    flag(reset, CSR_RESET);
    flag(intGenerate, CSR_INT_GENERATE);
    auto field = [&](std::size_t signal, unsigned shift) {
      vcd.set(signal, (r.value >> shift) & 0xFF, (r.known >> shift) & 0xFF);
    };
    field(readPointer, CSR_READ_POINTER_SHIFT);
    field(writePointer, CSR_WRITE_POINTER_SHIFT);
    field(depth, CSR_DEPTH_SHIFT);
  }
};

} // namespace

void writeVcd(std::ostream &out, const BootRecording &recording, const std::string &title) {
  VcdWriter vcd(out);
  vcd.scope("engine_boot");
  const std::size_t call = vcd.add("call", 0);
  const std::size_t step = vcd.add("step", 0);
  const std::size_t callNumber = vcd.add("call_number", 8);
  const std::size_t stepNumber = vcd.add("step_number", 16);
  for (std::size_t s : {call, step, callNumber, stepNumber}) {
    vcd.declare(s);
  }
  vcd.scope("access");
  const std::size_t address = vcd.add("address", 32);
  const std::size_t width = vcd.add("width", 6);
  const std::size_t write = vcd.add("write", 1);
  const std::size_t value = vcd.add("value", 32);
  const std::size_t name = vcd.add("register", 0);
  const std::size_t count = vcd.add("count", 32);
  const std::size_t folded = vcd.add("folded_accesses", 32);
  for (std::size_t s : {address, width, write, value, name, count, folded}) {
    vcd.declare(s);
  }
  vcd.upscope();
  const std::size_t firmwareStatus = vcd.add("FirmwareStatus", 32);
  vcd.declare(firmwareStatus);
  CsrSignals host{}, engine{};
  host.declare(vcd, "HostControlStatus");
  engine.declare(vcd, "EngineControlStatus");
  vcd.scope("timebase");
  const std::size_t timerConfig = vcd.add("TimerConfig", 32);
  const std::size_t enableCnf = vcd.add("ENABLE_CNF", 1);
  const std::size_t counter = vcd.add("MainCounter", 32);
  for (std::size_t s : {timerConfig, enableCnf, counter}) {
    vcd.declare(s);
  }
  vcd.upscope();
  vcd.upscope();
  /* The markers of every call in index order, each named in the step signal
     from the first access at or after it, and numbered from 1 in the
     comment's legend. */
  std::vector<std::pair<std::uint64_t, std::string>> marks;
  std::vector<std::string> comment = {title + "; one HPET tick is " + std::to_string(HPET_PERIOD_FS) + " fs",
                                      "call_number: 0 before the first call and after the last returned;"};
  for (std::size_t c = 0; c < recording.calls.size(); ++c) {
    comment.push_back("  call " + std::to_string(c + 1) + ": " + recording.calls[c].name);
    for (const Marker &m : recording.calls[c].markers) {
      marks.emplace_back(m.index, m.what);
    }
  }
  comment.emplace_back("step_number: 0 before the first step; steps that meet at one access show the first;");
  for (std::size_t m = 0; m < marks.size(); ++m) {
    comment.push_back("  step " + std::to_string(m + 1) + ": " + marks[m].second);
  }
  vcd.header(comment);

  auto time = [](std::uint64_t tick) { return tick * HPET_PERIOD_FS; };
  BusView view;
  auto showRegisters = [&] {
    vcd.set(firmwareStatus, view.firmwareStatus.value, view.firmwareStatus.known);
    host.show(vcd, view.hostControlStatus);
    engine.show(vcd, view.engineControlStatus);
    vcd.set(timerConfig, view.timerConfig.value, view.timerConfig.known);
    vcd.set(enableCnf, view.counterConfiguration.value & HPET_ENABLE_CNF,
            view.counterConfiguration.known & HPET_ENABLE_CNF);
    vcd.set(counter, view.mainCounter.value, view.mainCounter.known);
  };
  auto showAccess = [&](const Access &a, std::uint64_t index) {
    vcd.at(time(a.tick));
    vcd.set(count, index + 1);
    vcd.set(address, a.address);
    vcd.set(width, widthBits(a.width));
    vcd.set(write, a.rw == Rw::Write ? 1 : 0);
    vcd.set(value, a.value);
    vcd.setText(name, a.unmapped ? "(unmapped)" : std::string(a.name));
    view.apply(a);
    showRegisters();
  };

  std::size_t nextMark = 0;
  std::size_t nextCall = 0;
  vcd.at(0);
  vcd.setText(call, "none");
  vcd.setText(step, "none");
  vcd.set(callNumber, 0);
  vcd.set(stepNumber, 0);
  vcd.set(count, 0);
  vcd.set(folded, 0);
  showRegisters();
  auto reach = [&](std::uint64_t index, std::uint64_t tick) {
    vcd.at(time(tick));
    while (nextCall < recording.calls.size() && recording.calls[nextCall].firstIndex <= index) {
      vcd.setText(call, recording.calls[nextCall++].name);
      vcd.set(callNumber, nextCall);
    }
    /* Markers that meet at one access share the value. */
    std::string named;
    const std::size_t firstMark = nextMark;
    while (nextMark < marks.size() && marks[nextMark].first <= index) {
      named += (named.empty() ? "" : "; ") + marks[nextMark++].second;
    }
    if (!named.empty()) {
      vcd.setText(step, named);
      vcd.set(stepNumber, firstMark + 1);
    }
  };

  for (const Segment &segment : recording.segments) {
    /* A marker inside a loop is named from the loop's start. */
    reach(segment.end() - 1, segment.cycle[0].tick);
    const std::uint64_t p = segment.period();
    for (std::uint64_t k = 0; k < p && k < segment.count; ++k) {
      showAccess(segment.at(k), segment.first + k);
    }
    if (!segment.isLoop()) {
      continue;
    }
    const std::uint64_t tail = std::max(p, segment.count - p);
    if (tail > p) {
      vcd.at(time(segment.at(p).tick));
      vcd.set(folded, tail - p);
      vcd.at(time(segment.at(tail).tick));
      vcd.set(folded, 0);
    }
    for (std::uint64_t k = tail; k < segment.count; ++k) {
      showAccess(segment.at(k), segment.first + k);
    }
  }
  reach(recording.accesses(), recording.endTick);
  vcd.setText(call, "returned");
  vcd.set(callNumber, 0);
  vcd.finish(time(recording.endTick));
}

} // namespace sim::trace
