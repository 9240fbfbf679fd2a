// conf/tarrow.ini.example: tarrow's own option reader takes it, and every
// option it shows at a default is tarrow's default.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "EngineCatalogue.h"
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

// Every variable of the engine's environment that its sources name (keys,
// hosts, regions, ports): a reader finds each in the help, the README and
// the example, as the variable or, for a key, as its option.
TEST(TarrowExample, EverySettingTheEngineReadsIsNamedInTheHelpTheReadmeAndTheExample) {
  std::set<std::string> names;
  const std::regex named("\"(TULO_[A-Z0-9_]+)\"");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(voro_test::SourcePath("tarrow"))) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    const std::string text = voro_test::ReadFile(entry.path().string());
    for (std::sregex_iterator m(text.begin(), text.end(), named), end; m != end; ++m) names.insert((*m)[1].str());
  }
  ASSERT_GT(names.size(), 15u);
  struct Reader {
    const char* what;
    std::string text;
  } const kReaders[] = {
      {"tarrow --help", engineHelpText()},
      {"README.md", voro_test::ReadFile(voro_test::SourcePath("README.md"))},
      {"tarrow.ini.example", ExampleFile("tarrow.ini.example")},
  };
  for (const Reader& r : kReaders) {
    SCOPED_TRACE(r.what);
    for (const std::string& name : names) {
      std::string option = name;
      for (char& c : option) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_TRUE(r.text.find(name) != std::string::npos || r.text.find(option) != std::string::npos) << name;
    }
  }
}

}  // namespace
}  // namespace package_test
