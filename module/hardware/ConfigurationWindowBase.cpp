/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The base of the PCI Express configuration window, as a value in the image
  that a firmware build patches: the binary INF gives the offset of these
  four bytes in the image file under [PatchPcd], and a platform whose window
  is not at the default sets the value in its DSC. Read-only data: the build
  patches the file, nothing writes it at run time.
**/
#include "RegisterMap.h"

extern "C" const volatile UINT32 mConfigurationWindowBaseAddress = PCI_CONFIG_BASE;
