// Names made of letters, digits and underscores only.
#pragma once

#include <cctype>
#include <string>

// text with every character that is not a letter or digit turned into '_': a name GoogleTest
// takes for a case of a parameterized suite, and a file name of one part.
inline std::string SafeName(std::string text) {
  for (char& c : text)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return text;
}
