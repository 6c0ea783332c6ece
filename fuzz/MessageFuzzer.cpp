/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  libFuzzer target: the message service's six slots after a bring-up, with a
  fuzzed engine, fuzzed register answers, headers, lengths and capacities.
**/
#include "Harness.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::InitializeFigures();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, unsigned long size) {
  fuzz::RunMessageInput(data, size, fuzz::Counter::Running);
  return 0;
}
