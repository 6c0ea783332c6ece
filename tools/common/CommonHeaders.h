/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  What the programs include from outside the project: the command-line and
  JSON libraries and the standard library. It is compiled once into a
  precompiled header that every program's and program library's sources
  start with (see the top-level CMakeLists.txt); parsing these header-only
  libraries is a large part of a program source's compile time. Nothing of
  the project belongs here: a change to a project header would then rebuild
  every program. The TOML library is left to the one source that reads
  scenario files: its package defines a macro for the targets that link it,
  and a precompiled header holds only for sources with the same macros.
**/
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>
