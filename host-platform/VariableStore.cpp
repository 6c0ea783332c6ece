/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  The variable store and GUID helpers.
**/
#include "VariableStore.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {

// Keeps variables in a vector searched from the front, where an entry matches only when both name
// and GUID do; set() looks for a match before it appends, so a name and GUID pair occurs at most
// once.
bool sameGuid(const EFI_GUID &a, const EFI_GUID &b) {
  return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0;
}

std::string formatGuid(const EFI_GUID &guid) {
  // The text is 32 hex digits and 4 hyphens, 36 characters, plus the terminating NUL.
  char text[37];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.Data1,
                guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

VariableStore &VariableStore::set(std::u16string name, const EFI_GUID &guid, std::vector<UINT8> data,
                                  UINT32 attributes) {
  for (Variable &variable : variables_) {
    if (variable.name == name && sameGuid(variable.guid, guid)) {
      // Overwriting in place keeps the entry's position in the walk order.
      variable.data = std::move(data);
      variable.attributes = attributes;
      return *this;
    }
  }
  variables_.push_back(Variable{std::move(name), guid, attributes, std::move(data)});
  return *this;
}

bool VariableStore::erase(std::u16string_view name, const EFI_GUID &guid) {
  return std::erase_if(variables_, [&](const Variable &variable) {
           return variable.name == name && sameGuid(variable.guid, guid);
         }) != 0;
}

const Variable *VariableStore::find(std::u16string_view name, const EFI_GUID &guid) const {
  for (const Variable &variable : variables_) {
    if (variable.name == name && sameGuid(variable.guid, guid)) {
      // This points into the vector: a later set() that appends, or an erase(), can leave it
      // dangling.
      return &variable;
    }
  }
  return nullptr;
}

} // namespace sim
