/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The platform's non-volatile variables as PEI sees them: a store keyed by
  name (a CHAR16 string) and vendor GUID, and the read-only variable PPI that
  a PEI Foundation publishes over it. Each PeiFoundation owns one store; the
  PPI finds it again from the services pointer it is called with.
**/
#pragma once

#include "PeiBase.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

bool sameGuid(const EFI_GUID &a, const EFI_GUID &b);
/* "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", for messages and reports. */
std::string formatGuid(const EFI_GUID &guid);

struct Variable {
  std::u16string name;
  EFI_GUID guid{};
  UINT32 attributes = 0;
  std::vector<UINT8> data;
};

class VariableStore {
public:
  /* Adds the variable, or replaces the data and attributes of the one with
     the same name and GUID. */
  VariableStore &set(std::u16string name, const EFI_GUID &guid, std::vector<UINT8> data,
                     UINT32 attributes = 0);
  /* Removes the variable; false when there was none. */
  bool erase(std::u16string_view name, const EFI_GUID &guid);

  const Variable *find(std::u16string_view name, const EFI_GUID &guid) const;
  /* In the order they were first set: the order PeiGetNextVariableName walks. */
  const std::vector<Variable> &variables() const { return variables_; }

private:
  std::vector<Variable> variables_;
};

/* One PeiGetVariable call as the caller made it. */
struct VariableRead {
  std::u16string name;             /* empty when the name pointer was NULL */
  std::optional<EFI_GUID> guid;    /* empty when the GUID pointer was NULL */
  std::optional<UINTN> dataSizeIn; /* empty when the DataSize pointer was NULL */
  bool attributesRequested = false;
  EFI_STATUS status = EFI_SUCCESS;
};

} // namespace sim
