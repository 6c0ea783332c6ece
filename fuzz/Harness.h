/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  What the fuzz targets run: a simulated platform made from the project's own
  models (bus, HPET, PCI configuration, chipset, engine model, PEI
  Foundation) with the fault layers of Layers.h in front of the engine and
  the HPET, and the properties every call must keep.

  Every call of the module is held to the module's own bound (WorstCase.h):
  while the counter runs, the operation's worst case in ticks plus what its
  accesses outside the waits cost; on a counter that stops, sticks, swings or
  never reaches the deadline, its worst case in accesses when each deadline
  ends after the tests that counter allows it. A call still running past its
  bound fails the input, so a hang is a finding and not a stuck fuzzer.

  Figures: with ENGINE_FUZZ_FIGURES naming a file, each target writes there
  at exit, per operation, the calls made, and the most accesses and ticks
  that one call took (with a running counter), beside its worst case.
**/
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

enum class Counter { Running, Arbitrary };

/* A bring-up on a healthy platform, then up to four calls of the service's
   slots with fuzzed engine answers, register values, headers, lengths and
   capacities. */
void RunMessageInput(const std::uint8_t *data, std::size_t size, Counter counter);

/* The module entry on a fuzzed platform with fuzzed PEI results, booted twice
   in one process: the second boot must be the first one again. */
void RunEntryInput(const std::uint8_t *data, std::size_t size, Counter counter);

/* Registers the figures file, if ENGINE_FUZZ_FIGURES names one. */
void InitializeFigures();

} // namespace fuzz
