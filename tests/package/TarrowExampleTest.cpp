// conf/tarrow.ini.example: tarrow's own option reader takes it, and every
// option it shows at a default is tarrow's default.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ExampleText.h"
#include "TarrowOptions.h"

namespace package_test {
namespace {

OptionsOutcome ParseWith(const std::string& iniText) {
  voro_test::TempDir dir;
  const std::string path = dir.file("tarrow.ini");
  voro_test::WriteFile(path, iniText);
  // As the example asks: it holds the password.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::vector<std::string> store = {"tarrow", "--conffile", path};
  std::vector<const char*> argv;
  for (const auto& s : store) argv.push_back(s.c_str());
  argv.push_back(nullptr);
  return parseTarrowOptions(static_cast<int>(store.size()), argv.data());
}

TEST(TarrowExample, EveryDefaultItShowsIsTarrowsOwn) {
  const std::string text = ExampleFile("tarrow.ini.example");
  ASSERT_FALSE(text.empty());
  EXPECT_GE(DefaultsShown(text, '#'), 15);
  const TarrowOptions d;
  for (const std::string& t : {text, WithDefaultsShown(text, '#')}) {
    const OptionsOutcome o = ParseWith(t);
    ASSERT_EQ(o.action, OptionsOutcome::Action::kRun) << o.errorText;
    const TarrowOptions& a = o.options;
    // What the example fills in.
    EXPECT_EQ(a.voroco.value_or(""), "Newsroom");
    EXPECT_EQ(a.vorouser.value_or(""), "auto1");
    EXPECT_TRUE(a.voropass.has_value());
    EXPECT_EQ(a.voroaccesscode.value_or(""), "NEWS");
    EXPECT_EQ(a.engine.value_or(""), "speechmatics");
    // The rest at the defaults.
    EXPECT_EQ(a.server, d.server);
    EXPECT_EQ(a.debug, d.debug);
    EXPECT_EQ(a.logdir, d.logdir);
    EXPECT_EQ(a.logprefix, d.logprefix);
    EXPECT_EQ(a.archiveprefix, d.archiveprefix);
    EXPECT_EQ(a.statussocket, d.statussocket);
    EXPECT_EQ(a.sm_type, d.sm_type);
    EXPECT_EQ(a.sm_ip, d.sm_ip);
    EXPECT_EQ(a.max_delay, d.max_delay);
    EXPECT_EQ(a.base_model, d.base_model);
    EXPECT_EQ(a.profanity_filter, d.profanity_filter);
    EXPECT_EQ(a.timeout, d.timeout);
    EXPECT_EQ(a.display_style, d.display_style);
    EXPECT_EQ(a.num_rows, d.num_rows);
    EXPECT_EQ(a.base_row, d.base_row);
    EXPECT_EQ(a.col_indent, d.col_indent);
    EXPECT_EQ(a.col_width, d.col_width);
    EXPECT_EQ(a.cc_service, d.cc_service);
    EXPECT_EQ(a.all_caps, d.all_caps);
    EXPECT_EQ(a.erase_screen, d.erase_screen);
    EXPECT_EQ(a.vision_positioning, d.vision_positioning);
    EXPECT_EQ(a.vision_learning, d.vision_learning);
    // Kept as the example asks (mode 0600), nothing to warn of.
    std::string warnings;
    for (const auto& w : o.warnings) warnings += w;
    EXPECT_EQ(warnings, "");
  }
}

}  // namespace
}  // namespace package_test
