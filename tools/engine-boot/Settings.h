/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The settings of a run, by name: one table that both the command line and
  scenario files read, so an option and a file key mean the same thing and
  are checked the same way. A key of a scenario file is the option's name
  without its dashes, in the table of its group:

    [setup] [pei] [chipset] [engine] [consumer] [expect]

  Contradictions within one source (the command line, or one file) are
  usage errors; the command line may change what a file sets.
**/
#pragma once

#include "CommandLineValues.h"
#include "Run.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class SettingKind : std::uint8_t {
  Flag,  /* on the command line a flag; in a file true or false */
  Value, /* one value */
  List,  /* one or more values; a later list replaces an earlier one */
};

struct Setting {
  const char *key;
  const char *section;
  const char *typeName;
  const char *help;
  SettingKind kind;
  /* Sets the part of the run; throws tools::UsageError for a bad value.
     `source` says where an expectation was stated. */
  void (*apply)(RunDescription &run, const std::vector<std::string> &values, const Stated &source);
};

struct SettingSection {
  const char *name;  /* the table of a scenario file */
  const char *group; /* the option group of --help */
};

const std::vector<SettingSection> &settingSections();
const std::vector<Setting> &settings();
const Setting *findSetting(std::string_view section, std::string_view key);

/* The settings one source gives, by key, in the order of settings(). */
using GivenSettings = std::map<std::string, std::vector<std::string>>;

/* Applies what one source gives, after checking it for contradictions.
   `where(key)` names the place of a key for the expectation's source and
   for errors. */
void applySettings(RunDescription &run, const GivenSettings &given,
                   const std::function<Stated(const std::string &key)> &where);

/* The parts of the expectation the command line can state with --expect
   KEY=VALUE: the keys of [expect]. */
std::vector<std::string> expectationKeys();

} // namespace sim
