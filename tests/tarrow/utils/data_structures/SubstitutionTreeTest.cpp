#include "SubstitutionTree.h"

#include <boost/locale/generator.hpp>
#include <gtest/gtest.h>

#include "ModelDataLocale.h"
#include "TestDirs.h"
#include "TestSupport.h"

namespace {

class SubstitutionTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    modelDataLocale = boost::locale::generator()("en_US.UTF-8");
    std::string error;
    ASSERT_TRUE(_trees.addFromFile(voro_test::SourcePath("tests/tarrow/utils/data_structures/substitutions.json"),
                                   error))
        << error;
  }
  void TearDown() override { modelDataLocale = std::locale(); }

  // Walks `words` from the root of one trie; the node reached, or null.
  SubstitutionNode* Walk(SubstitutionNode* root, const std::vector<std::string>& words) {
    SubstitutionNode* node = root;
    for (const std::string& w : words) {
      node = node->getConnection(w).connectionNode;
      if (node == nullptr) {
        return nullptr;
      }
    }
    return node;
  }

  SubstitutionTrees _trees;
};

TEST_F(SubstitutionTreeTest, PhrasesMatchWordByWord) {
  struct Case {
    const char* name;
    bool caseSensitive;
    std::vector<std::string> words;
    const char* replacement;  // nullptr: leads nowhere; "": a node but no phrase end
  };
  const Case kCases[] = {
      {"runs of spaces give no empty step", true, {"voro", "cast"}, "VoroCast"},
      {"case-sensitive trie wants the exact text", true, {"VORO", "cast"}, nullptr},
      {"one-word phrase", true, {"Voro"}, "VORO"},
      {"case-sensitive: lower case differs", true, {"voro"}, ""},
      {"a phrase may end inside a longer one", false, {"new", "york"}, "New York"},
      {"capitals match a lower-case entry", false, {"NEW", "York"}, "New York"},
      {"word and full stop in one lookup", false, {"new", "york", "city."}, "New York City."},
      {"full stop as a word of its own", false, {"new", "york", "city", "."}, "New York City."},
      {"without the full stop, no phrase end", false, {"new", "york", "city"}, ""},
      {"a trailing comma never blocks", false, {"new,", "york,"}, "New York"},
      {"comma in the entry is dropped", false, {"see", "you", "later", "alligator"}, "bye"},
      {"comma in the word is dropped too", false, {"see", "you", "later,", "alligator,"}, "bye"},
      {"bare end word with a full stop: the mark is missing", false, {"new", "york."}, nullptr},
      {"other mark after a phrase end", false, {"new", "york?"}, nullptr},
      {"non-ASCII capitals lowered by the locale", false, {"ÉLAN", "Vital"}, "Élan Vital"},
      {"mark alone matches a mark step", false, {"stop", "!"}, "STOP!"},
      {"word with the mark attached", false, {"Stop!"}, "STOP!"},
      {"mark alone with no mark step", false, {"new", "."}, nullptr},
      {"unknown word", false, {"old"}, nullptr},
  };
  testing::internal::CaptureStdout();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SubstitutionNode* root = c.caseSensitive ? _trees.caseSensitiveRoot() : _trees.caseInsensitiveRoot();
    SubstitutionNode* node = Walk(root, c.words);
    if (c.replacement == nullptr) {
      EXPECT_EQ(node, nullptr);
      continue;
    }
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->isFinalPhraseWord(), *c.replacement != '\0');
    EXPECT_EQ(node->getReplacementPhrase(), c.replacement);
  }
  (void)testing::internal::GetCapturedStdout();
}

TEST_F(SubstitutionTreeTest, LookupAnswersAndDiagnostics) {
  SubstitutionNode* root = _trees.caseInsensitiveRoot();
  const ConnectionInfo empty = root->getConnection("");
  EXPECT_EQ(empty.connectionNode, nullptr);
  EXPECT_TRUE(empty.allowHalt);
  EXPECT_FALSE(empty.matchedWithPunct);

  SubstitutionNode* york = Walk(root, {"new", "york"});
  ASSERT_NE(york, nullptr);
  EXPECT_EQ(york->getTransitionWord(), "york");
  EXPECT_EQ(york->getParent()->getTransitionWord(), "new");
  EXPECT_TRUE(york->getParent()->getParent()->isRoot());
  EXPECT_FALSE(york->isCaseSensitive());

  // Stored transition words keep their case; only the keys are lowered.
  SubstitutionNode* elan = root->getConnection_("élan");
  ASSERT_NE(elan, nullptr);
  EXPECT_TRUE(root->hasConnection("ÉLAN"));
  EXPECT_EQ(elan->getTransitionWord(), "élan");

  testing::internal::CaptureStdout();
  EXPECT_EQ(york->getConnection(".").connectionNode, nullptr);
  EXPECT_EQ(root->getConnection("new.").connectionNode, nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "Word is entirely punct, don't need to perform two separate transitions\n"
            "york\n"
            "city\n"
            "1\n"
            "Double transitions if transitionNode not null 0 | new then .\n");

  SubstitutionNode* leaf = Walk(_trees.caseSensitiveRoot(), {"Voro"});
  ASSERT_NE(leaf, nullptr);
  EXPECT_TRUE(leaf->getAllConnections().empty());
  EXPECT_EQ(_trees.caseSensitiveRoot()->getAllConnections().size(), 2u);

  const MultiTreeParams params = _trees.makeParams();
  ASSERT_EQ(params.n, 2);
  EXPECT_EQ(params.trees[0].root, _trees.caseSensitiveRoot());
  EXPECT_EQ(params.trees[1].root, _trees.caseInsensitiveRoot());
  EXPECT_EQ(params.trees[1].cursor, nullptr);
  EXPECT_FALSE(params.trees[1].halted);
  EXPECT_TRUE(params.trees[1].wordBuffer.empty());
}

TEST(SubstitutionTree, DebugPrintShowsDepthAndReplacement) {
  SubstitutionTrees trees;
  ASSERT_TRUE(trees.addPhrase("big apple", "NYC", true));
  testing::internal::CaptureStdout();
  trees.caseSensitiveRoot()->debugPrint();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "=== [Substitution Node Tree] ===\n"
            "Starting: root\n"
            ">big(case sens:1)\n"
            ">>apple(case sens:1)\n"
            "EMPTY | replacement: NYC\n");

  // A replacement shows on the lines that list the children of its node.
  ASSERT_TRUE(trees.addPhrase("big apple pie", "dessert", true));
  testing::internal::CaptureStdout();
  trees.caseSensitiveRoot()->debugPrintConnections(">");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            ">big(case sens:1)\n"
            ">>apple(case sens:1)\n"
            ">>>pie(case sens:1) | replacement: NYC\n"
            "EMPTY | replacement: dessert\n");
}

TEST(SubstitutionTree, LowerCasingWithoutALocaleConverterFallsBackToAscii) {
  modelDataLocale = std::locale();
  EXPECT_FALSE(modelDataLocaleCanLower());
  SubstitutionTrees trees;
  ASSERT_TRUE(trees.addPhrase("Hello There", "hi", false));
  EXPECT_NE(trees.caseInsensitiveRoot()->getConnection("HELLO").connectionNode, nullptr);
  modelDataLocale = boost::locale::generator()("en_US.UTF-8");
  EXPECT_TRUE(modelDataLocaleCanLower());
  // Bytes that are no UTF-8 do not throw out of a lookup.
  EXPECT_EQ(trees.caseInsensitiveRoot()->getConnection("\xff\xfe").connectionNode, nullptr);
  modelDataLocale = std::locale();
}

TEST(SubstitutionTree, MalformedFilesAreClearErrors) {
  struct Case {
    const char* name;
    const char* json;
    const char* errorStart;
  };
  const Case kCases[] = {
      {"not JSON", "{\"substitutions\": [", "not valid JSON"},
      {"trailing garbage", "{\"substitutions\": []} x", "not valid JSON"},
      {"empty text", "", "not valid JSON"},
      {"array at the top", "[]", "no \"substitutions\" array"},
      {"substitutions not an array", "{\"substitutions\": {}}", "no \"substitutions\" array"},
      {"entry not an object", "{\"substitutions\": [3]}", "substitution 1: not a JSON object"},
      {"word missing", "{\"substitutions\": [{\"substitution\": \"x\"}]}", "substitution 1: \"word\" and"},
      {"substitution a number", "{\"substitutions\": [{\"word\": \"a\", \"substitution\": 2}]}",
       "substitution 1: \"word\" and"},
      {"caseSensitive a string",
       "{\"substitutions\": [{\"word\": \"a\", \"substitution\": \"b\"}, "
       "{\"word\": \"a\", \"substitution\": \"b\", \"caseSensitive\": \"no\"}]}",
       "substitution 2: \"caseSensitive\""},
      {"word of spaces", "{\"substitutions\": [{\"word\": \"  \", \"substitution\": \"b\"}]}",
       "substitution 1: \"word\" holds no word"},
      {"word a lone comma", "{\"substitutions\": [{\"word\": \",\", \"substitution\": \"b\"}]}",
       "substitution 1: \"word\" holds no word"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SubstitutionTrees trees;
    std::string error;
    EXPECT_FALSE(trees.addFromJson(c.json, error));
    EXPECT_EQ(error.rfind(c.errorStart, 0), 0u) << error;
    // Nothing of a refused file is entered.
    EXPECT_TRUE(trees.caseSensitiveRoot()->getAllConnections().empty());
  }

  SubstitutionTrees trees;
  std::string error;
  EXPECT_FALSE(trees.addFromFile("/nonexistent/substitutions.json", error));
  EXPECT_EQ(error, "cannot read /nonexistent/substitutions.json");
  voro_test::TempDir dir;
  ASSERT_TRUE(voro_test::WriteFile(dir.file("bad.json"), "{oops"));
  EXPECT_FALSE(trees.addFromFile(dir.file("bad.json"), error));
  EXPECT_EQ(error.rfind(dir.file("bad.json") + ": not valid JSON", 0), 0u) << error;
  EXPECT_TRUE(trees.addFromJson("{\"substitutions\": []}", error));
}

}  // namespace
