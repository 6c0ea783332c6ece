/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  Compiles the shared layouts into every IA-32 build of the module; the
  translation unit defines nothing.
**/
#include "Ia32Layout.h"
