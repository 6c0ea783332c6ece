/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  What the programs include from outside the project: the JSON library and
  the standard library. It is compiled once into a precompiled header that
  every program's and program library's sources start with (see the
  top-level CMakeLists.txt); parsing these header-only libraries is a large
  part of a program source's compile time. The command-line library is not
  here: it is compiled in CommandLine.cpp alone (CommandLine.h). Nothing of
  the project belongs here: a change to a project header would then rebuild
  every program. The TOML library is left to the one source that reads
  scenario files: its package defines a macro for the targets that link it,
  and a precompiled header holds only for sources with the same macros.
**/
#pragma once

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
