/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The access trace: recording with loop collapse, rebuilding, counting and
  printing.
**/
#include "Trace.h"

#include "VirtualClock.h"

#include <cinttypes>
#include <cstdio>
#include <ostream>
#include <sstream>

namespace sim {

namespace {

// Accesses that break the expected pattern are appended to records_ one at a time, and after each
// of them the tail of the current run is tested for a repeating cycle. A cycle found is cut back
// to one pass in records_ plus a loop entry, and steps_ is primed with what the next pass must
// bring; matching accesses then advance only next_ and the counter. Readers walk entries_ in order
// and derive any access from its stored record, its pass number and the per-pass steps. An open
// loop's length is computed from the counter, so the loop has to be closed before that counter is
// exchanged.
const char *UNMAPPED_NAME = "(unmapped)";

// The value is zero-padded to its access width, four bits to a digit: a 16-bit access prints 4
// digits, a 32-bit one 8.
std::string formatOp(unsigned bits, std::uint64_t address, Rw rw, std::uint32_t value) {
  char line[96];
  const int digits = static_cast<int>(bits / 4);
  std::snprintf(line, sizeof line, "%2u 0x%08" PRIX64 " %s 0x%0*" PRIX32, bits, address,
                rw == Rw::Read ? "R" : "W", digits, value);
  return line;
}

} // namespace

std::ostream &operator<<(std::ostream &out, const Op &op) {
  return out << formatOp(op.bits, op.address, op.rw, op.value);
}

// Two lookups keep this cheap: by device, offset and width first, then by text, so that different
// registers with the same text share one id. The first cache can be dropped at any time, because
// records hold ids into names_, which is never shortened.
std::uint32_t Trace::nameOf(const Device *device, std::uint64_t offset, Width width) {
  const NameKey key{device, offset, width};
  if (const auto found = nameIds_.find(key); found != nameIds_.end()) {
    return found->second;
  }
  std::string text = device != nullptr ? device->registerName(offset, width) : UNMAPPED_NAME;
  // The proposed id is the next index of names_; if the text is already known, emplace keeps the
  // old id and nothing is appended, so ids and indexes stay in step.
  auto [byText, added] = nameByText_.emplace(std::move(text), static_cast<std::uint32_t>(names_.size()));
  if (added) {
    names_.push_back(byText->first);
  }
  // Unmapped accesses share one name whatever their address.
  if (device != nullptr) {
    nameIds_.emplace(key, byText->second);
  }
  return byText->second;
}

void Trace::recordFor(std::uint64_t *counter) {
  // The open loop's length is the difference between the current counter and its value when the
  // loop opened, so it must be settled before another counter takes over.
  closeLoop(0);
  counter_ = counter != nullptr ? counter : &ownCounter_;
}

Trace::~Trace() = default;

void Trace::continuedUnseen(std::uint64_t accesses) {
  if (!loopOpen()) {
    return;
  }
  // With a period of 3 and 7 accesses, all three steps move on by 2 passes, which leaves next_
  // where it was; the one access left over then advances next_ by a single step.
  const std::uint64_t passes = accesses / loopPeriod_;
  for (std::uint32_t i = 0; i < loopPeriod_; ++i) {
    steps_[i].tick += passes * loopTickStep_;
    steps_[i].value += static_cast<std::uint32_t>(passes) * steps_[i].valueStep;
  }
  for (std::uint64_t k = accesses % loopPeriod_; k > 0; --k) {
    next_->tick += loopTickStep_;
    next_->value += next_->valueStep;
    next_ = next_->next;
  }
}

void Trace::recordSingle(std::uint64_t tick, const Device *device, std::uint64_t offset,
                         std::uint64_t address, Width width, Rw rw, std::uint32_t value) {
  // The counter already includes this access, so 1 is held back; otherwise it would be counted in
  // the loop and again in total_.
  closeLoop(1); /* a single record ends any loop */
  ++total_;
  records_.push_back(
      Record{tick, address, value, 0, nameOf(device, offset, width), width, rw, device == nullptr});
  const auto index = static_cast<std::uint32_t>(records_.size() - 1);
  // A run is extended only if it holds single records and ends right before this one; after a loop
  // a new run starts.
  if (!entries_.empty() && entries_.back().period == 0 &&
      entries_.back().first + entries_.back().count == index) {
    ++entries_.back().count;
  } else {
    entries_.push_back(Entry{index, 0, 1, 0});
  }
  if (collapse_) {
    detectLoop();
  }
}

/* Looks for the shortest cycle that the last accesses of the current run of
   single records repeat PASSES_TO_COLLAPSE times, and folds them into a loop. */
void Trace::detectLoop() {
  Entry &run = entries_.back();
  for (std::uint32_t period = 1; period <= MAX_PERIOD; ++period) {
    const std::uint64_t span = std::uint64_t{period} * PASSES_TO_COLLAPSE;
    // Longer periods need even more records, so the search can end here. Period 1 needs 4 single
    // accesses, period 16 needs 64.
    if (run.count < span) {
      return;
    }
    const std::size_t base = run.first + run.count - span;
    const std::uint64_t tickStep = records_[base + period].tick - records_[base].tick;
    bool periodic = true;
    for (std::uint32_t i = 0; i < period && periodic; ++i) {
      const Record &first = records_[base + i];
      // The unsigned difference wraps, so a value that counts down or overflows still has a
      // constant step.
      const std::uint32_t valueStep = records_[base + i + period].value - first.value;
      for (std::uint32_t pass = 1; pass < PASSES_TO_COLLAPSE && periodic; ++pass) {
        const Record &now = records_[base + i + pass * period];
        const Record &before = records_[base + i + (pass - 1) * period];
        periodic = now.address == first.address && now.width == first.width && now.rw == first.rw &&
                   now.unmapped == first.unmapped && now.tick - before.tick == tickStep &&
                   now.value - before.value == valueStep;
      }
    }
    if (!periodic) {
      continue;
    }
    for (std::uint32_t i = 0; i < period; ++i) {
      // The step is taken from the second pass, so this has to happen before the resize drops that
      // pass.
      records_[base + i].valueStep = records_[base + i + period].value - records_[base + i].value;
    }
    records_.resize(base + period);
    // `run` refers to the last entry, so its use must be finished before entries_ is popped or
    // pushed. A run of 10 with period 2 keeps its first 2 accesses and gives 8 to the loop.
    run.count -= span;
    if (run.count == 0) {
      entries_.pop_back();
    }
    entries_.push_back(Entry{static_cast<std::uint32_t>(base), period, span, tickStep});
    /* The loop made PASSES_TO_COLLAPSE passes: the next one is expected. */
    for (std::uint32_t i = 0; i < period; ++i) {
      const Record &record = records_[base + i];
      Step &step = steps_[i];
      step = Step{};
      step.key = keyOf(record.address, record.width, record.rw, record.unmapped);
      // Passes 0 to 3 are already recorded, so pass 4 is expected next: a value of 5 with step 2
      // gives 13.
      step.value = record.value + PASSES_TO_COLLAPSE * record.valueStep;
      step.valueStep = record.valueStep;
      step.next = &steps_[i + 1 == period ? 0 : i + 1];
      step.tick = record.tick + PASSES_TO_COLLAPSE * tickStep;
    }
    next_ = steps_.data();
    loopPeriod_ = period;
    loopTickStep_ = tickStep;
    // The accesses folded here are already in the entry's count and in total_, so only counter
    // movement from this point on is extra.
    loopCounterAt_ = *counter_;
    return;
  }
}

void Trace::clear() {
  closeLoop(0); /* the bus keeps its count */
  total_ = 0;
  records_.clear();
  entries_.clear();
  // The name texts and their ids stay, so the name views in Access values handed out earlier
  // remain valid.
  nameIds_.clear();
}

// Needs k below the entry's count. In a loop of period 4, k = 9 is record 1 in pass 2, so two tick
// steps and two value steps are added, the value wrapping at 32 bits.
Access Trace::rebuild(const Entry &entry, std::uint64_t k) const {
  const Record *record;
  std::uint64_t pass = 0;
  if (entry.period == 0) {
    record = &records_[entry.first + k];
  } else {
    record = &records_[entry.first + k % entry.period];
    pass = k / entry.period;
  }
  return Access{record->tick + pass * entry.tickStep,
                record->address,
                static_cast<std::uint32_t>(record->value + pass * record->valueStep),
                record->width,
                record->rw,
                record->unmapped,
                names_[record->name]};
}

std::vector<Access> Trace::since(Mark from, std::optional<Mark> to) const {
  const std::uint64_t end = to ? to->index : size();
  std::vector<Access> result;
  std::uint64_t position = 0;
  for (const Entry &entry : entries_) {
    const std::uint64_t count = countOf(entry);
    const std::uint64_t next = position + count;
    // The range is half-open, `to` being excluded. For an entry that starts at position 6, a
    // `from` of 10 begins at k = 4; an entry wholly before `from` yields nothing.
    for (std::uint64_t k = from.index > position ? from.index - position : 0; k < count && position + k < end;
         ++k) {
      result.push_back(rebuild(entry, k));
    }
    position = next;
    if (position >= end) {
      break;
    }
  }
  return result;
}

std::vector<Op> Trace::ops(Mark from, std::optional<Mark> to) const {
  std::vector<Op> result;
  for (const Access &access : since(from, to)) {
    result.push_back(access.op());
  }
  return result;
}

// A loop's record is tested once for all its passes, so `match` may look only at what is the same
// in each pass, such as address or name, not at tick or value.
template <typename Match> std::uint64_t Trace::countIf(std::optional<Rw> rw, Match match) const {
  std::uint64_t total = 0;
  for (const Entry &entry : entries_) {
    const std::uint64_t count = countOf(entry);
    const std::uint64_t stored = entry.period == 0 ? count : entry.period;
    for (std::uint64_t i = 0; i < stored; ++i) {
      const Record &record = records_[entry.first + i];
      if ((rw && record.rw != *rw) || !match(record)) {
        continue;
      }
      if (entry.period == 0) {
        ++total;
      } else {
        // A loop can end in the middle of a pass: 14 accesses with period 4 count 4 for records 0
        // and 1, and 3 for records 2 and 3.
        total += count / entry.period + (i < count % entry.period ? 1 : 0);
      }
    }
  }
  return total;
}

std::uint64_t Trace::count(std::uint64_t address, std::optional<Rw> rw) const {
  return countIf(rw, [address](const Record &record) { return record.address == address; });
}

std::uint64_t Trace::countNamed(std::string_view name, std::optional<Rw> rw) const {
  return countIf(rw, [this, name](const Record &record) { return names_[record.name] == name; });
}

std::uint64_t Trace::countUnmapped() const {
  return countIf(std::nullopt, [](const Record &record) { return record.unmapped; });
}

std::string Trace::format(const Access &access) {
  char prefix[48];
  std::snprintf(prefix, sizeof prefix, "%12" PRIu64 " %14.3f us  ", access.tick,
                ticksToMicroseconds(access.tick));
  std::string line = prefix;
  line += formatOp(widthBits(access.width), access.address, access.rw, access.value);
  // Pads the value to a common column: 2 digits get 9 spaces, 8 digits get 3, so the register
  // names line up.
  line.append(11 - widthBits(access.width) / 4, ' ');
  line += access.name;
  if (access.unmapped) {
    line += "  <-- outside the map";
  }
  return line;
}

void Trace::print(std::ostream &out) const {
  out << "        tick           time  w  address    rw value       register\n";
  for (const Entry &entry : entries_) {
    if (entry.period == 0) {
      for (std::uint64_t k = 0; k < entry.count; ++k) {
        out << format(rebuild(entry, k)) << '\n';
      }
      continue;
    }
    const std::uint64_t count = countOf(entry);
    // A loop holds at least four passes, so count - 1 cannot wrap. This access may lie inside an
    // unfinished pass, which the number of passes printed below leaves out.
    const Access last = rebuild(entry, count - 1);
    out << "  loop of " << entry.period << " accesses, " << count << " accesses in all ("
        << count / entry.period << " passes), ticks " << rebuild(entry, 0).tick << ".." << last.tick << ":\n";
    for (std::uint32_t k = 0; k < entry.period; ++k) {
      out << format(rebuild(entry, k)) << '\n';
    }
    out << "  loop ends with:\n" << format(last) << '\n';
  }
}

std::string Trace::str() const {
  std::ostringstream out;
  print(out);
  return out.str();
}

} // namespace sim
