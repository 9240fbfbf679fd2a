// Runs a short Debian python3 script as an independent peer. The script
// prints its answer as hex on one line; the bytes come back decoded.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"

namespace voro_test {

inline std::string FromHex(const std::string& hex) {
  std::string out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// The script's standard output, with the trailing line end removed.
inline std::string RunPython(const std::string& script) {
  const CommandResult r = RunCommand("/usr/bin/python3 -c " + ShellQuote(script), false);
  EXPECT_EQ(r.exitCode, 0) << script << "\n" << r.output;
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Bytes that the script prints as hex.
inline std::string PythonBytes(const std::string& script) { return FromHex(RunPython(script)); }

}  // namespace voro_test
