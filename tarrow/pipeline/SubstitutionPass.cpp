#include "SubstitutionPass.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "DiagnosticLine.h"

bool blowThroughComma = true;

namespace {

// Every traced step of every pass shares one budget: a trace per word.
DiagnosticLine& TraceLine() {
  static DiagnosticLine line;
  return line;
}

}  // namespace

namespace {

using Words = std::vector<std::shared_ptr<WordInfo>>;

// Words that one step of the pass adds to the output, in order. A spanned
// group begins and ends with the two span words, which are never escaped.
struct Injection {
  Words words;
  bool spanned = false;
};

// One call's view of the caller's tries and state.
struct Pass {
  std::vector<SingleTreeParams*> trees;
  bool& nextProcessedWordToUpper;
  std::shared_ptr<WordInfo>& lastProcessedWord;
  bool marking;
  bool print;
  std::vector<Injection> injections;
};

// A trie without a root cannot match anything; it takes no part.
std::vector<SingleTreeParams*> usableTrees(MultiTreeParams& params) {
  std::vector<SingleTreeParams*> trees;
  for (SingleTreeParams& tree : params.trees) {
    if (tree.root != nullptr) trees.push_back(&tree);
  }
  return trees;
}

// The word's text without its punctuation.
std::string bareText(const WordInfo& aWord) {
  std::string text = aWord.getWord();
  text.resize(text.size() - aWord.getPunctuation().size());
  return text;
}

// Span words are ours: their text skips the word checks, and they are never
// escaped, so only they can open or close a span.
std::shared_ptr<WordInfo> makeSpanWord(const char* text) {
  auto pWord = std::make_shared<WordInfo>();
  pWord->setWord(text, true);
  return pWord;
}

std::vector<std::string> splitAtBlanks(const std::string& text) {
  std::vector<std::string> pieces;
  std::istringstream in(text);
  std::string piece;
  while (in >> piece) pieces.push_back(piece);
  return pieces;
}

bool startsWithCapitalOrCaseless(const std::string& text) {
  if (text.empty()) return false;
  const auto c = static_cast<unsigned char>(text[0]);
  return std::toupper(c) == c;
}

void resetTree(SingleTreeParams& tree) {
  tree.cursor = tree.root;
  tree.halted = false;
}

void clearAllTrees(Pass& pass) {
  for (SingleTreeParams* tree : pass.trees) {
    tree->wordBuffer.clear();
    resetTree(*tree);
  }
}

bool allHalted(const Pass& pass) {
  return std::all_of(pass.trees.begin(), pass.trees.end(), [](const SingleTreeParams* t) { return t->halted; });
}

bool allHoldWords(const Pass& pass) {
  return std::all_of(pass.trees.begin(), pass.trees.end(),
                     [](const SingleTreeParams* t) { return !t->wordBuffer.empty(); });
}

bool anyHoldsWords(const Pass& pass) {
  return std::any_of(pass.trees.begin(), pass.trees.end(),
                     [](const SingleTreeParams* t) { return !t->wordBuffer.empty(); });
}

void inject(Pass& pass, Injection injection) {
  if (injection.words.empty()) return;
  pass.lastProcessedWord = injection.words.back();
  pass.injections.push_back(std::move(injection));
}

// A held word that no phrase took goes out as itself.
void emitAsItself(Pass& pass, const std::shared_ptr<WordInfo>& pWord) {
  if (pass.nextProcessedWordToUpper) {
    pWord->toUppercase();
    pass.nextProcessedWordToUpper = false;
  }
  if (pass.print) TraceLine().print("[SUBSTITUTION] releasing held word: %s\n", pWord->getWord().c_str());
  inject(pass, Injection{{pWord}, false});
}

// Walks each trie's held words again from its root, looking for a phrase
// that starts at the first of them. A phrase found is injected and its words
// leave every buffer.
void rescanHeldWords(Pass& pass) {
  for (SingleTreeParams* tree : pass.trees) {
    Words& held = tree->wordBuffer;
    for (size_t j = 0; j < held.size(); ++j) {
      const ConnectionInfo transitionInfo = find_connection(held[j], *tree);
      if (transitionInfo.connectionNode == nullptr) {
        if (transitionInfo.allowHalt) {
          tree->halted = true;
          break;
        }
        // A comma the phrase runs through, as it did when the word arrived.
        continue;
      }
      tree->cursor = transitionInfo.connectionNode;
      if (!tree->cursor->isFinalPhraseWord()) continue;

      Injection injection;
      if (pass.marking) {
        populateInjectionWordsSpanNoTranslate(injection.words, *tree, static_cast<int>(j));
        injection.spanned = true;
      } else {
        populateInjectionWords(injection.words, tree->cursor->getReplacementPhrase(), *held[j],
                               pass.nextProcessedWordToUpper, pass.lastProcessedWord, transitionInfo);
      }
      if (pass.print) TraceLine().print("[SUBSTITUTION] phrase found among held words\n");
      inject(pass, std::move(injection));
      for (SingleTreeParams* t : pass.trees) {
        Words& buffer = t->wordBuffer;
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(std::min(j + 1, buffer.size())));
        resetTree(*t);
      }
      return;
    }
  }
}

// Every trie has failed: the oldest held word cannot begin a phrase, so it
// goes out, and the words after it are tried again as a phrase's start.
void recoverFromHalt(Pass& pass) {
  do {
    for (size_t k = 0; k < pass.trees.size(); ++k) {
      SingleTreeParams& tree = *pass.trees[k];
      if (!tree.wordBuffer.empty()) {
        const std::shared_ptr<WordInfo> pFirst = tree.wordBuffer.front();
        tree.wordBuffer.erase(tree.wordBuffer.begin());
        // The buffers hold the same words; the first trie speaks for all.
        if (k == 0) emitAsItself(pass, pFirst);
      }
      resetTree(tree);
    }
    rescanHeldWords(pass);
  } while (allHalted(pass) && allHoldWords(pass));
}

void appendInjections(Pass& pass, WordList& aWords) {
  for (Injection& injection : pass.injections) {
    for (size_t i = 0; i < injection.words.size(); ++i) {
      const std::shared_ptr<WordInfo>& pWord = injection.words[i];
      const bool bSpanWord = injection.spanned && (i == 0 || i + 1 == injection.words.size());
      if (pass.marking && !bSpanWord) {
        std::string text = pWord->getWord();
        htmlescape(text);
        pWord->removePunctuation();
        pWord->setWord(text, true);
      }
      aWords.addWord(pWord);
    }
  }
  pass.injections.clear();
}

}  // namespace

ConnectionInfo find_connection(const std::shared_ptr<WordInfo>& paWord, const SingleTreeParams& tree) {
  const std::string word = bareText(*paWord);
  const std::string lastCharStr = paWord->getPunctuation();
  const SubstitutionNode* cursor = tree.cursor != nullptr ? tree.cursor : tree.root;

  if (word.empty()) {
    if (paWord->isEndOfSentence()) {
      ConnectionInfo info = cursor->getConnection(lastCharStr);
      info.matchedWithPunct = true;
      return info;
    }
    ConnectionInfo info;
    info.allowHalt = !blowThroughComma || tree.wordBuffer.empty();
    return info;
  }

  ConnectionInfo info = cursor->getConnection(word);
  if (info.connectionNode == nullptr) return info;
  if (!blowThroughComma && lastCharStr == "," && !info.connectionNode->isFinalPhraseWord()) return ConnectionInfo{};
  if (!paWord->isEndOfSentence()) return info;

  ConnectionInfo withMark = info.connectionNode->getConnection(lastCharStr);
  if (withMark.connectionNode != nullptr) {
    withMark.matchedWithPunct = true;
    return withMark;
  }
  // The mark stays outside a phrase that may end at the word itself.
  if (info.connectionNode->isFinalPhraseWord()) return info;
  return ConnectionInfo{};
}

SubstitutionReturn processWordForSubstitutions(std::shared_ptr<WordInfo> paWord, SingleTreeParams& tree,
                                               bool& nextProcessedWordToUpper,
                                               std::shared_ptr<WordInfo>& lastProcessedWord,
                                               const std::string& noTranslate, bool print) {
  SubstitutionReturn result;
  if (tree.cursor == nullptr) tree.cursor = tree.root;

  const ConnectionInfo transitionInfo = find_connection(paWord, tree);
  if (transitionInfo.connectionNode == nullptr) {
    tree.wordBuffer.push_back(paWord);
    result.eraseOriginalWord = true;
    result.halted = transitionInfo.allowHalt;
    if (print) TraceLine().print("[SUBSTITUTION] no transition for: %s\n", paWord->getWord().c_str());
    return result;
  }

  tree.cursor = transitionInfo.connectionNode;
  if (tree.cursor->isFinalPhraseWord()) {
    if (noTranslate == kNoTranslateSpanMode) {
      tree.wordBuffer.push_back(paWord);
      populateInjectionWordsSpanNoTranslate(result.injectionWords, tree, -1);
    } else {
      populateInjectionWords(result.injectionWords, tree.cursor->getReplacementPhrase(), *paWord,
                             nextProcessedWordToUpper, lastProcessedWord, transitionInfo);
    }
    if (print) TraceLine().print("[SUBSTITUTION] phrase completed by: %s\n", paWord->getWord().c_str());
    result.success = true;
    result.eraseOriginalWord = true;
    return result;
  }

  tree.wordBuffer.push_back(paWord);
  result.eraseOriginalWord = true;
  if (print) TraceLine().print("[SUBSTITUTION] holding possible phrase word: %s\n", paWord->getWord().c_str());
  return result;
}

void populateInjectionWords(std::vector<std::shared_ptr<WordInfo>>& injectionWords,
                            const std::string& replacementPhrase, WordInfo& originalWord,
                            bool& nextProcessedWordToUpper, std::shared_ptr<WordInfo>& lastProcessedWord,
                            const ConnectionInfo& transitionInfo) {
  const std::vector<std::string> pieces = splitAtBlanks(replacementPhrase);
  if (pieces.empty()) {
    // The phrase is deleted; what it said about the sentence must stay.
    if (!originalWord.isEndOfSentence()) {
      if (lastProcessedWord && lastProcessedWord->isEndOfSentence() &&
          startsWithCapitalOrCaseless(originalWord.getWord())) {
        nextProcessedWordToUpper = true;
      }
      return;
    }
    auto pSentenceEnd = std::make_shared<WordInfo>();
    pSentenceEnd->addPunctuation(originalWord.getPunctuation(), true);
    injectionWords.push_back(pSentenceEnd);
    nextProcessedWordToUpper = true;
    return;
  }

  for (size_t i = 0; i < pieces.size(); ++i) {
    auto pWord = std::make_shared<WordInfo>(pieces[i]);
    if (nextProcessedWordToUpper) {
      pWord->toUppercase();
      nextProcessedWordToUpper = false;
    }
    if (i + 1 == pieces.size()) {
      if (originalWord.isEndOfSentence()) {
        if (!transitionInfo.matchedWithPunct && !pWord->hasPunctuation()) {
          pWord->addPunctuation(originalWord.getPunctuation(), true);
        }
      } else if (originalWord.getPunctuation() == ",") {
        pWord->addPunctuation(",", false);
      }
    }
    injectionWords.push_back(pWord);
  }
}

void populateInjectionWordsSpanNoTranslate(std::vector<std::shared_ptr<WordInfo>>& injectionWords,
                                           SingleTreeParams& tree, int cursor) {
  const Words& held = tree.wordBuffer;
  if (held.empty()) return;
  const size_t last = cursor < 0 ? held.size() - 1 : std::min(static_cast<size_t>(cursor), held.size() - 1);
  injectionWords.push_back(makeSpanWord(kNoTranslateSpanOpen));
  injectionWords.insert(injectionWords.end(), held.begin(), held.begin() + static_cast<std::ptrdiff_t>(last + 1));
  injectionWords.push_back(makeSpanWord(kNoTranslateSpanClose));
}

void processWordsForSubstitutions(WordList& aWords, MultiTreeParams& params, bool& nextProcessedWordToUpper,
                                  std::shared_ptr<WordInfo>& lastProcessedWord, std::string noTranslate,
                                  bool print) {
  Pass pass{usableTrees(params), nextProcessedWordToUpper, lastProcessedWord, noTranslate == kNoTranslateSpanMode,
            print, {}};
  if (pass.trees.empty()) return;

  auto& listed = aWords.getWords();
  listed.erase(std::remove(listed.begin(), listed.end(), nullptr), listed.end());
  const Words words(listed.begin(), listed.end());
  std::vector<size_t> eraseIndices;

  for (size_t i = 0; i < words.size(); ++i) {
    const std::shared_ptr<WordInfo>& pWord = words[i];
    bool bSucceeded = false;
    bool bErase = false;
    for (SingleTreeParams* tree : pass.trees) {
      if (tree->halted) {
        tree->wordBuffer.push_back(pWord);
        continue;
      }
      SubstitutionReturn result =
          processWordForSubstitutions(pWord, *tree, nextProcessedWordToUpper, lastProcessedWord, noTranslate, print);
      tree->halted = result.halted;
      bErase = bErase || result.eraseOriginalWord;
      if (result.success) {
        clearAllTrees(pass);
        inject(pass, Injection{std::move(result.injectionWords), pass.marking});
        bSucceeded = true;
        break;
      }
    }
    if (bErase) eraseIndices.push_back(i);
    if (!bSucceeded && allHalted(pass)) recoverFromHalt(pass);
  }

  for (auto it = eraseIndices.rbegin(); it != eraseIndices.rend(); ++it) {
    (void)aWords.erase(static_cast<int>(*it));  // indices of this list, in range
  }
  appendInjections(pass, aWords);
}

void flushWordsForSubstitutions(WordList& aWords, MultiTreeParams& params, bool& nextProcessedWordToUpper,
                                std::shared_ptr<WordInfo>& lastProcessedWord, std::string noTranslate, bool print) {
  Pass pass{usableTrees(params), nextProcessedWordToUpper, lastProcessedWord, noTranslate == kNoTranslateSpanMode,
            print, {}};
  // Each round lets the oldest held word go, so this ends.
  while (anyHoldsWords(pass)) {
    for (SingleTreeParams* tree : pass.trees) tree->halted = true;
    recoverFromHalt(pass);
  }
  clearAllTrees(pass);
  appendInjections(pass, aWords);
}

void htmlescape(std::string& data) {
  std::string escaped;
  escaped.reserve(data.size());
  for (const char c : data) {
    switch (c) {
      case '"':
        escaped += "&quot;";
        break;
      case '&':
        escaped += "&amp;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
        break;
    }
  }
  data.swap(escaped);
}
