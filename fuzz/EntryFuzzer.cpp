/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  libFuzzer target: the module entry on a fuzzed platform with fuzzed PEI
  results, booted twice per input.
**/
#include "Harness.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::InitializeFigures();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, unsigned long size) {
  fuzz::RunEntryInput(data, size, fuzz::Counter::Running);
  return 0;
}
