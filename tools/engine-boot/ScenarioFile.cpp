/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  Reading scenario files with toml++: every key goes through the table of
  settings, as the same option on the command line would.
**/
#include "ScenarioFile.h"

#include "Settings.h"

#include <toml++/toml.h>

#include <algorithm>

namespace sim {
namespace {

using tools::UsageError;

// Turns TOML scenario files into run descriptions, either one file, a whole folder in display
// order, or one scenario by name. loadScenarioFile is the core: it handles the few top-level keys
// itself, flattens each table into "section.key" entries with their values as text, and hands them
// to applySettings in one go. The line of every setting is kept beside it, so that an expectation
// can later say where it was stated. Bad input ends in a UsageError that names the file and, where
// there is one, the line.
std::string at(const std::filesystem::path &file, const toml::source_region &where) {
  return file.string() + ", line " + std::to_string(where.begin.line);
}

/* A value as the command line would give it. */
std::string text(const toml::node &node, const std::filesystem::path &file) {
  // Strings pass through unchanged and integers become decimal digits, so a TOML 0x10 arrives as
  // "16". Floats, dates, and nested arrays or tables fall through to the error at the end.
  if (const auto *s = node.as_string()) {
    return s->get();
  }
  if (const auto *i = node.as_integer()) {
    if (i->get() < 0) {
      throw UsageError(at(file, node.source()) + ": " + std::to_string(i->get()) + " is negative");
    }
    return std::to_string(i->get());
  }
  if (const auto *b = node.as_boolean()) {
    return b->get() ? "true" : "false";
  }
  throw UsageError(at(file, node.source()) + ": give a string, a whole number or true/false");
}

} // namespace

// The name, file and summary are written into run as they are met, before the settings are
// applied, so a caller must not use run after an exception.
void loadScenarioFile(const std::filesystem::path &file, RunDescription &run) {
  std::error_code error;
  // The error code overload does not throw. A path that does not exist is simply no directory and
  // goes on to the parser, which reports it.
  if (std::filesystem::is_directory(file, error)) {
    throw UsageError(file.string() + ": is a directory, not a scenario file");
  }
  toml::table document;
  try {
    document = toml::parse_file(file.string());
  } catch (const toml::parse_error &e) {
    /* A file that could not be opened has no line to point at. */
    if (e.source().begin.line == 0) {
      throw UsageError(file.string() + ": the file could not be read (" + std::string(e.description()) + ")");
    }
    throw UsageError(at(file, e.source()) + ": " + std::string(e.description()));
  }
  run.file = file.string();
  run.scenario.name = file.stem().string();

  GivenSettings given;
  // Filled with the same keys as given; the lookup passed to applySettings below relies on that.
  std::map<std::string, std::string> lines;
  std::optional<std::string> unchanged; /* where the file says it changes nothing */
  for (const auto &[key, node] : document) {
    const std::string name(key.str());
    if (name == "unchanged") {
      // The value is optional, and an empty one also differs from true, so both false and a string
      // are refused.
      if (node.value<bool>() != true) {
        throw UsageError(at(file, node.source()) + ": unchanged is true or left out");
      }
      unchanged = at(file, key.source());
      continue;
    }
    if (name == "summary") {
      if (!node.is_string()) {
        throw UsageError(at(file, node.source()) + ": summary is a string");
      }
      run.scenario.summary = *node.value<std::string>();
      continue;
    }
    // Only the type is checked here, as a run description has no place for the order;
    // readScenarioFolder reads it from the file itself.
    if (name == "order") {
      if (!node.is_integer()) {
        throw UsageError(at(file, node.source()) + ": order is a whole number");
      }
      continue;
    }
    const auto *table = node.as_table();
    const bool known =
        std::ranges::any_of(settingSections(), [&name](const SettingSection &s) { return name == s.name; });
    // A known section name given a plain value is refused as well, because its keys could not be
    // read.
    if (table == nullptr || !known) {
      std::string sections;
      for (const SettingSection &s : settingSections()) {
        sections += (sections.empty() ? "[" : ", [") + std::string(s.name) + "]";
      }
      throw UsageError(at(file, key.source()) + ": '" + name +
                       "' is not a key of a scenario (summary, order, unchanged) nor one of its tables (" +
                       sections + ")");
    }
    for (const auto &[settingKey, value] : *table) {
      const Setting *setting = findSetting(name, settingKey.str());
      if (setting == nullptr) {
        throw UsageError(at(file, settingKey.source()) + ": [" + name + "] has no key '" +
                         std::string(settingKey.str()) + "'");
      }
      std::vector<std::string> values;
      if (const auto *array = value.as_array()) {
        // Only list settings take an array, but a list setting may also be given a single value,
        // which becomes a list of one.
        if (setting->kind != SettingKind::List) {
          throw UsageError(at(file, value.source()) + ": " + setting->key + " takes one value, not a list");
        }
        for (const toml::node &item : *array) {
          values.push_back(text(item, file));
        }
        if (values.empty()) {
          throw UsageError(at(file, value.source()) + ": " + setting->key + " needs at least one value");
        }
      } else {
        // Checked before the conversion to text, since the string "true" and the boolean true
        // would look alike afterwards.
        if (setting->kind == SettingKind::Flag && !value.is_boolean()) {
          throw UsageError(at(file, value.source()) + ": " + setting->key + " is true or false");
        }
        values.push_back(text(value, file));
      }
      const std::string full = name + "." + std::string(settingKey.str());
      given[full] = std::move(values);
      lines[full] = at(file, settingKey.source());
    }
  }
  /* A file that names nothing (an empty file, /dev/null) is no scenario by
     mistake: one that changes nothing says so. */
  if (given.empty() && !unchanged) {
    throw UsageError(file.string() +
                     ": names no setting; a scenario file names what it changes, or says unchanged = true");
  }
  if (!given.empty() && unchanged) {
    // The map is sorted by key, so the setting pointed at is the first by name, not the first in
    // the file.
    throw UsageError(*unchanged + ": unchanged = true and the settings of " + lines.begin()->second +
                     " contradict each other");
  }
  applySettings(run, given, [&](const std::string &key) { return Stated{"scenario file " + lines.at(key)}; });
}

/* The scenarios installed with the program, found from where it lies (in
   the build tree, a link to the source tree's lies there). */
std::filesystem::path defaultScenarioFolder() {
  std::error_code error;
  // On Linux this link leads to the running executable. If it cannot be read, the configured
  // folder is used as it stands.
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return ENGINE_INSTALLED_SCENARIO_FOLDER;
  }
  // Resolves ".." by text alone, so a program in /usr/bin and a folder "../share/x" give
  // /usr/share/x.
  return (program.parent_path() / ENGINE_INSTALLED_SCENARIO_FOLDER).lexically_normal();
}

std::vector<RunDescription> readScenarioFolder(const std::filesystem::path &folder) {
  std::error_code error;
  std::vector<std::filesystem::path> files;
  for (const auto &entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().extension() == ".toml") {
      files.push_back(entry.path());
    }
  }
  // A folder that cannot be opened leaves the loop without entries, so the error is looked at only
  // after it.
  if (error) {
    throw UsageError("cannot read the scenario folder " + folder.string() + ": " + error.message());
  }
  std::vector<std::pair<std::int64_t, RunDescription>> runs;
  for (const auto &file : files) {
    RunDescription run;
    loadScenarioFile(file, run);
    // The file is parsed again to get its order. One that gives none counts as 1000000 and so
    // comes after files with smaller numbers.
    const auto order = toml::parse_file(file.string())["order"].value_or<std::int64_t>(1000000);
    runs.emplace_back(order, std::move(run));
  }
  // Equal orders fall back to the name. Names are file stems and differ within a folder, so the
  // result does not depend on how the directory lists its files.
  std::ranges::sort(runs, [](const auto &a, const auto &b) {
    return a.first != b.first ? a.first < b.first : a.second.scenario.name < b.second.scenario.name;
  });
  std::vector<RunDescription> result;
  for (auto &[order, run] : runs) {
    result.push_back(std::move(run));
  }
  return result;
}

RunDescription findNamedScenario(const std::filesystem::path &folder, const std::string &name) {
  const std::filesystem::path file = folder / (name + ".toml");
  // A name with a slash is refused before the disk is asked, so only files directly in the folder
  // can be named.
  if (name.find('/') == std::string::npos && std::filesystem::is_regular_file(file)) {
    RunDescription run;
    loadScenarioFile(file, run);
    return run;
  }
  throw UsageError("no scenario named '" + name + "' in " + folder.string() +
                   " (engine-boot --list-scenarios lists them)");
}

} // namespace sim
