// The example settings files under conf/ as tests read them: as shipped, and
// with every line that shows a default switched on.
#pragma once

#include <sstream>
#include <string>

#include "TestDirs.h"
#include "TestSupport.h"

namespace package_test {

inline std::string ExampleFile(const std::string& name) {
  return voro_test::ReadFile(voro_test::SourcePath("conf/" + name));
}

// Lines that start with `mark` directly followed by a lower-case letter are
// settings shown at their default ("#name = value", ";name = value"); prose
// comments have a blank after the mark. Those lines lose the mark.
inline std::string WithDefaultsShown(const std::string& text, char mark) {
  std::istringstream in(text);
  std::string out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 1 && line[0] == mark && line[1] >= 'a' && line[1] <= 'z') line.erase(0, 1);
    out += line + "\n";
  }
  return out;
}

// How many lines show a default.
inline int DefaultsShown(const std::string& text, char mark) {
  int n = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) n += line.size() > 1 && line[0] == mark && line[1] >= 'a' && line[1] <= 'z';
  return n;
}

}  // namespace package_test
