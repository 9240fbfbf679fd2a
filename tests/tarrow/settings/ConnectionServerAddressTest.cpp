/*
 * Feeds a table of texts to ParseConnectionServerAddress and compares each optional result. A host
 * alone gets port 9738, a host with a port from 1 to 65535 keeps it, and the malformed texts give
 * nullopt.
 */
#include "ConnectionServerAddress.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(ConnectionServerAddress, HostAndOptionalPort) {
  struct Case {
    const char* text;
    std::optional<ConnectionServerAddress> expected;
  };
  // A port may have a leading zero but not six digits: "h:09738" gives 9738, while "h:000080" is
  // refused although 80 is in range.
  const Case kCases[] = {
      {"cs.voro-captions.net", ConnectionServerAddress{"cs.voro-captions.net", 9738}},
      {"127.0.0.1", ConnectionServerAddress{"127.0.0.1", 9738}},
      {"127.0.0.1:9900", ConnectionServerAddress{"127.0.0.1", 9900}},
      {"h:1", ConnectionServerAddress{"h", 1}},
      {"h:65535", ConnectionServerAddress{"h", 65535}},
      {"h:09738", ConnectionServerAddress{"h", 9738}},
      {"", std::nullopt},
      {":9738", std::nullopt},
      {"h:", std::nullopt},
      {"h:0", std::nullopt},
      {"h:65536", std::nullopt},
      {"h:000080", std::nullopt},
      {"h:-1", std::nullopt},
      {"h:+80", std::nullopt},
      {"h:80x", std::nullopt},
      {"h:1:2", std::nullopt},
      {"a host:80", std::nullopt},
      {"h\n:80", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseConnectionServerAddress(c.text), c.expected);
  }
}

}  // namespace
