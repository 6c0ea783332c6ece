/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  libFuzzer target: the entry or the message service (the first byte picks)
  on an HPET counter that reads whatever the fuzzer says: stopped, all ones,
  alternating, a sequence, random, or running and then stopping.
**/
#include "Harness.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::InitializeFigures();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, unsigned long size) {
  if (size == 0) {
    return 0;
  }
  if ((data[0] & 1) == 0) {
    fuzz::RunMessageInput(data + 1, size - 1, fuzz::Counter::Arbitrary);
  } else {
    fuzz::RunEntryInput(data + 1, size - 1, fuzz::Counter::Arbitrary);
  }
  return 0;
}
