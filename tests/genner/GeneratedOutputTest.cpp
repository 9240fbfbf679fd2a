// The checked-in genner/output must be exactly what the table generates.
#include <gtest/gtest.h>

#include <string>

#include "TestDirs.h"
#include "TestSupport.h"

TEST(GeneratedOutputTest, OutputMatchesTheTable) {
  const std::string script = voro_test::SourcePath("genner/generate_messages.py");
  const auto r = voro_test::RunCommand("/usr/bin/python3 " + voro_test::ShellQuote(script) + " --check");
  EXPECT_EQ(r.exitCode, 0) << r.output;
}
