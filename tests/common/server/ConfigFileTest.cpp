#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ConfigFile.h"
#include "TestSupport.h"

namespace {

struct Lookup {
  const char* section;
  const char* key;
  std::optional<std::string> expected;  // nullopt: the key must be absent
};

struct FileCase {
  const char* name;
  std::string content;
  std::vector<Lookup> lookups;
};

std::optional<std::string> Text(const ConfigFile& config, const char* section, const char* key) {
  const auto value = config.OptionalValue(section, key);
  if (!value) return std::nullopt;
  return static_cast<std::string>(*value);
}

TEST(ConfigFile, ParsesEdgeCasesOfTheFileSyntax) {
  const FileCase kCases[] = {
      {"plain keys in a section",
       "[Ports]\ntcp = 9736\nssl=9738\n",
       {{"Ports", "tcp", "9736"}, {"Ports", "ssl", "9738"}}},
      {"keys before the first header have an empty section",
       "top = 1\n[S]\nk = 2\n",
       {{"", "top", "1"}, {"S", "k", "2"}, {"S", "top", std::nullopt}}},
      {"hash and semicolon in the first column are comments",
       "#a = 1\n;b = 2\n[S]\n# c = 3\n",
       {{"", "#a", std::nullopt}, {"", "a", std::nullopt}, {"", ";b", std::nullopt}, {"S", "# c", std::nullopt}}},
      {"an indented hash is a key equal to the trimmed line",
       "[S]\n   # remark here\n",
       {{"S", "# remark here", "# remark here"}}},
      {"a value keeps everything after the first equals sign", "[S]\nkey = a = b\n", {{"S", "key", "a = b"}}},
      {"a line starting with an equals sign sets the empty key", "[S]\n= lonely\n", {{"S", "", "lonely"}}},
      {"a line without an equals sign is key and value", "[S]\n  just words\t\n", {{"S", "just words", "just words"}}},
      {"blanks inside the brackets are trimmed", "[  Ports  ]\ntcp=1\n", {{"Ports", "tcp", "1"}}},
      {"a header without a closing bracket takes the rest of the line", "[ Ports \ntcp=1\n", {{"Ports", "tcp", "1"}}},
      {"text after the closing bracket is ignored", "[Ports] trailing\ntcp=1\n", {{"Ports", "tcp", "1"}}},
      {"empty brackets set the empty section", "[S]\na=1\n[]\nb=2\n", {{"", "b", "2"}, {"S", "b", std::nullopt}}},
      {"carriage-return line ends give the same entries",
       "[Ports]\r\ntcp = 9736\r\n\r\nname = x\r\n",
       {{"Ports", "tcp", "9736"}, {"Ports", "name", "x"}, {"Ports", "", ""}}},
      {"a remark after a value stays in the value",
       "[Ports]\ntcp = 9736 # main port\n",
       {{"Ports", "tcp", "9736 # main port"}}},
      {"a later line replaces an earlier one", "[S]\nk=1\n[T]\nk=3\n[S]\nk=2\n", {{"S", "k", "2"}, {"T", "k", "3"}}},
      {"sections and keys are case-sensitive",
       "[ports]\nTCP=1\n",
       {{"Ports", "TCP", std::nullopt}, {"ports", "tcp", std::nullopt}, {"ports", "TCP", "1"}}},
      {"tabs around key and value are trimmed", "[S]\n\tkey\t=\tvalue\t\n", {{"S", "key", "value"}}},
      {"a last line without a line feed is read", "[S]\nk = v", {{"S", "k", "v"}}},
      {"garbage bytes become keys and hurt nothing", std::string("[S]\n\x01\xff\x00=z\nk=v\n", 14), {{"S", "k", "v"}}},
  };
  voro_test::TempDir dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("voro_cs.conf");
    ASSERT_TRUE(voro_test::WriteFile(path, c.content));
    const ConfigFile config(path);
    for (const auto& l : c.lookups) {
      SCOPED_TRACE(std::string(l.section) + "/" + l.key);
      EXPECT_EQ(Text(config, l.section, l.key), l.expected);
    }
  }
}

TEST(ConfigFile, MissingFileGivesAnEmptyConfiguration) {
  voro_test::TempDir dir;
  ConfigFile config(dir.file("no-such.conf"));
  EXPECT_FALSE(config.OptionalValue("Ports", "tcp").has_value());
  try {
    (void)config.Value("Ports", "tcp");
    ADD_FAILURE() << "Value of a missing key did not throw";
  } catch (const char* what) {
    EXPECT_STREQ(what, "does not exist");
  }
  EXPECT_EQ(static_cast<double>(config.Value("Ports", "tcp", 9736.0)), 9736.0);
}

TEST(ConfigFile, DefaultIsStoredOnFirstUseAndWinsLater) {
  struct Case {
    const char* name;
    double first;
    double second;
    const char* storedText;
  };
  const Case kCases[] = {
      {"whole number", 5.0, 7.0, "5"},
      {"fraction", 0.25, 1.0, "0.25"},
      {"large number takes exponent form", 1234567.0, 1.0, "1.23457e+06"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ConfigFile config("/nonexistent/voro.conf");
    EXPECT_EQ(static_cast<std::string>(config.Value("S", "k", c.first)), c.storedText);
    EXPECT_EQ(static_cast<std::string>(config.Value("S", "k", c.second)), c.storedText);
    EXPECT_EQ(static_cast<std::string>(config.Value("S", "k")), c.storedText);
    EXPECT_EQ(static_cast<std::string>(*config.OptionalValue("S", "k")), c.storedText);
  }
  ConfigFile config("/nonexistent/voro.conf");
  EXPECT_EQ(static_cast<std::string>(config.Value("S", "name", std::string("first"))), "first");
  EXPECT_EQ(static_cast<std::string>(config.Value("S", "name", std::string("second"))), "first");
}

TEST(Chameleon, ConvertsTextToNumbersLikeAtof) {
  struct Case {
    const char* text;
    double number;
  };
  const Case kCases[] = {
      {"9736", 9736.0}, {"9736 # main port", 9736.0},
      {"0.25", 0.25},   {"-3", -3.0},
      {"1e3", 1000.0},  {"yes", 0.0},
      {"on", 0.0},      {"", 0.0},
      {"  42", 42.0},   {"12abc", 12.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const Chameleon value(c.text);
    EXPECT_EQ(static_cast<double>(value), c.number);
    EXPECT_EQ(static_cast<std::string>(value), c.text);
  }
}

TEST(Chameleon, StoresNumbersWithDefaultStreamFormatting) {
  struct Case {
    double number;
    const char* text;
  };
  const Case kCases[] = {{9736, "9736"}, {0.25, "0.25"}, {1234567, "1.23457e+06"}, {-1, "-1"}, {0, "0"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(static_cast<std::string>(Chameleon(c.number)), c.text);
    Chameleon assigned("old");
    assigned = c.number;
    EXPECT_EQ(static_cast<std::string>(assigned), c.text);
  }
}

}  // namespace
