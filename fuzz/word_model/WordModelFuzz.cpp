// Random word sequences through the spoken-number converter and the phrase
// substitution lookup, the way a recogniser track feeds them: nothing may
// crash, and every word fed comes out exactly once, in order, unless a
// conversion replaced it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <boost/locale/generator.hpp>

#include "ModelDataLocale.h"
#include "SubstitutionTree.h"
#include "WordsToNumbers.h"

namespace {

const char* const kVocabulary[] = {
    "zero", "oh",      "o",        "one",     "won",   "to",      "too",     "two",   "three", "four",
    "for",  "five",    "six",      "seven",   "eight", "ate",     "nine",    "ten",   "eleven", "fifteen",
    "nineteen", "twenty", "forty", "ninety",  "hundred", "thousand", "million", "percent", "degree", "degrees",
    "Percent.", "five,", "new",    "york",    "city.", ".",       ",",       "!",     "%HESITATION", "<sb>",
    "New",  "York!",   "",         ">>",      "a: b",  "[noise]", "\xc3\x89LAN", "vital", "x&amp;gt;",
};
constexpr size_t kVocabularySize = sizeof(kVocabulary) / sizeof(kVocabulary[0]);

const SubstitutionTrees& Trees() {
  static const SubstitutionTrees trees = [] {
    SubstitutionTrees t;
    std::string error;
    const bool ok = t.addFromJson(
        R"({"substitutions": [
          {"word": "new york city.", "substitution": "NYC", "caseSensitive": false},
          {"word": "new york", "substitution": "New York", "caseSensitive": false},
          {"word": "twenty five", "substitution": "25"},
          {"word": "élan vital", "substitution": "Élan", "caseSensitive": false},
          {"word": "stop !", "substitution": "STOP!"}]})",
        error);
    if (!ok) std::abort();
    return t;
  }();
  return trees;
}

void Walk(SingleTreeParams& tree, const std::shared_ptr<WordInfo>& w) {
  SubstitutionNode* from = tree.cursor != nullptr ? tree.cursor : tree.root;
  const ConnectionInfo next = from->getConnection(w->getWord());
  if (next.connectionNode == nullptr) {
    tree.cursor = nullptr;
    tree.wordBuffer.clear();
    return;
  }
  tree.cursor = next.connectionNode;
  tree.wordBuffer.push_back(w);
  if (tree.cursor->isFinalPhraseWord() && tree.cursor->getAllConnections().empty()) {
    tree.cursor = nullptr;
    tree.wordBuffer.clear();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The trie lookups write diagnostics to standard output.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  modelDataLocale = boost::locale::generator()("en_US.UTF-8");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WordsToNumbers converter;
  MultiTreeParams params = Trees().makeParams();
  std::vector<std::shared_ptr<WordInfo>> fed;
  std::vector<std::shared_ptr<WordInfo>> out;
  const auto take = [&out](const WordList& list) {
    for (const auto& w : list.getWordsConst()) out.push_back(w);
  };

  size_t i = 0;
  while (i < size) {
    const uint8_t op = data[i++];
    std::string text;
    if ((op & 0xC0) == 0xC0) {
      // Raw bytes as a word: UTF-8 fragments, controls, anything.
      const size_t len = std::min<size_t>(op & 0x07, size - i);
      text.assign(reinterpret_cast<const char*>(data + i), len);
      i += len;
    } else {
      text = kVocabulary[op % kVocabularySize];
    }
    auto w = std::make_shared<WordInfo>(text, boost::posix_time::ptime(boost::posix_time::not_a_date_time),
                                        boost::posix_time::ptime(boost::posix_time::not_a_date_time), true);
    if (op & 0x20) {
      w->setStart(boost::posix_time::ptime(boost::gregorian::date(2026, 12, 15)) +
                  boost::posix_time::milliseconds(static_cast<int64_t>(fed.size()) * 300));
      w->setEnd(w->getStart() + boost::posix_time::milliseconds(200));
    }
    fed.push_back(w);
    converter.transformNumbers(w);
    take(converter.getParsedWords());
    if ((op & 0x1F) == 0x1F) take(converter.getLastNumbers());  // the quiet-period timer fired
    for (SingleTreeParams& tree : params.trees) Walk(tree, w);
  }
  take(converter.getLastNumbers());

  // The caller's records come out once each, in the order fed; every other
  // record is a conversion.
  std::set<const WordInfo*> fedSet;
  for (const auto& w : fed) fedSet.insert(w.get());
  size_t next = 0;
  for (const auto& w : out) {
    if (fedSet.count(w.get()) == 0) {
      if (w->getWord().empty() || w->isFinal()) std::abort();
      continue;
    }
    while (next < fed.size() && fed[next] != w) ++next;
    if (next == fed.size()) std::abort();
    ++next;
  }
  if (out.size() > fed.size()) std::abort();
  return 0;
}
