/* SPDX-License-Identifier: BSD-2-Clause-Patent */
/** @file
  Text for XML attributes and character data, as the programs' XML outputs
  (the campaign's JUnit report, the SVG timeline) write it.
**/
#pragma once

#include <string>

namespace tools {

/* The five characters XML reserves as entities; a control character XML 1.0
   cannot carry becomes a space. */
inline std::string xmlText(const std::string &text) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += "&apos;";
      break;
    default:
      out += c < 0x20 && c != '\n' && c != '\t' ? ' ' : static_cast<char>(c);
    }
  }
  return out;
}

} // namespace tools
