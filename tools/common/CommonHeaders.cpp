/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The source that the programs' precompiled header (CommonHeaders.h) is
  built with: a target needs one, and it adds nothing of its own.
**/
#include "CommonHeaders.h"
