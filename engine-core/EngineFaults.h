/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The faults an engine can be given, once: each kind with the name that
  command lines, scenario files and the firmware trap's case settings use,
  what the engine then does differently, and when a boot meets it.

  Freestanding, like the core: the host's scriptable engine, engine-boot,
  engine-campaign and the firmware trap all read this table. A set of faults
  is a word with one bit per kind (EngineFaultBit).
**/
#ifndef ENGINE_FAULTS_H_
#define ENGINE_FAULTS_H_

#include "PeiBase.h"

enum ENGINE_FAULT : UINT8 {
  ENGINE_FAULT_NEVER_READY,
  ENGINE_FAULT_RESET_NEVER_COMPLETES,
  ENGINE_FAULT_HOST_READY_NEVER_READS_BACK,
  ENGINE_FAULT_HOST_BUFFER_NEVER_DRAINS,
  ENGINE_FAULT_ENGINE_BUFFER_NEVER_EMPTIES,
  ENGINE_FAULT_OVERRUNS_DEPTH,
  ENGINE_FAULT_SILENT,
  ENGINE_FAULT_KINDS
};

struct ENGINE_FAULT_ROW {
  ENGINE_FAULT Kind;
  const char *Name;        /* "never-ready": the option value, scenario entry and case key */
  const char *Changes;     /* what the engine does differently */
  const char *TakesEffect; /* when a boot meets it, and what a run needs for that */
};

/* In the order of the kinds. */
constexpr ENGINE_FAULT_ROW ENGINE_FAULT_TABLE[ENGINE_FAULT_KINDS] = {
    {ENGINE_FAULT_NEVER_READY, "never-ready", "Ready is never set, not even by a reset",
     "at once: Ready is never set, not even by a reset (the bring-up's initialization fails)"},
    {ENGINE_FAULT_RESET_NEVER_COMPLETES, "reset-never-completes",
     "after the host's Reset, the engine's Ready stays clear",
     "at the interface's next reset, which a clean boot never makes: pair it with --engine-reset-request or "
     "a fault that forces a reset"},
    {ENGINE_FAULT_HOST_READY_NEVER_READS_BACK, "host-ready-never-reads-back",
     "the host's Ready never reads back once written",
     "at the host's next write of its Ready, the bring-up's initialization"},
    {ENGINE_FAULT_HOST_BUFFER_NEVER_DRAINS, "host-buffer-never-drains", "the engine takes no host entry",
     "at the next message the host sends: the consumer's exchange"},
    {ENGINE_FAULT_ENGINE_BUFFER_NEVER_EMPTIES, "engine-buffer-never-empties",
     "each entry the host reads from the engine buffer is followed by another",
     "after the host's next read of the engine buffer: the first exchange's reply, so the second "
     "exchange's send meets it (--exchanges 2)"},
    {ENGINE_FAULT_OVERRUNS_DEPTH, "overruns-depth", "replies are placed past the engine buffer's Depth",
     "when a reply has more dwords than the engine buffer's Depth (--engine-depth below the reply's "
     "dwords)"},
    {ENGINE_FAULT_SILENT, "silent", "the engine takes messages and answers none",
     "at the next message the host sends: the consumer's exchange"},
};

constexpr UINT32 EngineFaultBit(ENGINE_FAULT Kind) {
  return 1u << Kind;
}

constexpr BOOLEAN EngineFaultIn(UINT32 Faults, ENGINE_FAULT Kind) {
  return (Faults & EngineFaultBit(Kind)) != 0 ? TRUE : FALSE;
}

#endif /* ENGINE_FAULTS_H_ */
