/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  Scenario files: a run described in TOML, with the platform, the engine's
  faults and the expected outcome. The named scenarios are the files of one
  folder (scenarios/ of the source tree unless told otherwise), one run per
  file, named by the file.

    summary = "full success: the firmware settles at 2 ms and is normal from 5 ms on"

    [engine]
    firmware-status = ["0xF001", "2ms=0x1", "5ms=0x2"]
    engine-fault = ["silent@exchange"]

    [expect]
    status = "EFI_SUCCESS"
    exchange = "EFI_SUCCESS"

  Numbers may be TOML integers or strings as on the command line; errors
  name the file and the line.
**/
#pragma once

#include "Run.h"

#include <filesystem>
#include <string>
#include <vector>

namespace sim {

/* Reads a scenario file into `run`, on top of what it holds; throws
   tools::UsageError naming the file and line of what is wrong. */
void loadScenarioFile(const std::filesystem::path &file, RunDescription &run);

/* The folder of the named scenarios built into the program. */
std::filesystem::path defaultScenarioFolder();

/* Every scenario of the folder, read and in the order of their `order` key
   (then by name). Throws tools::UsageError for a bad file. */
std::vector<RunDescription> readScenarioFolder(const std::filesystem::path &folder);

/* The named scenario, or throws tools::UsageError naming those there are. */
RunDescription findNamedScenario(const std::filesystem::path &folder, const std::string &name);

} // namespace sim
