/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  What the test executables include from outside the project: GoogleTest,
  GoogleMock, the JSON library and the standard library. It is compiled once
  into a precompiled header that every test executable's sources start with
  (see the top-level CMakeLists.txt); parsing these headers is most of a test
  source's compile time. Nothing of the project belongs here: a change to a
  project header would then rebuild every test.
**/
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>
