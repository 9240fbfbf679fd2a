#pragma once
// The phrase substitution pass: runs a list of words through the phrase
// tries (case-sensitive first, then case-insensitive) at once and rewrites
// the list in place. A completed phrase becomes its replacement words; words
// that may still begin or continue a phrase wait in the tries' buffers until
// it completes or fails; every other word passes unchanged and in order.
//
// The cursors, buffers and halted flags live in the caller's MultiTreeParams,
// so a phrase may span calls. In marking mode (kNoTranslateSpanMode) a
// matched phrase is kept and wrapped in HTML spans, and every emitted word is
// HTML-escaped, so no spoken text can open or close a span.
//
// Pure logic, one call at a time per MultiTreeParams; the tries are shared
// read-only. With `print` set, the pass traces its steps in the library log
// (rate-limited).

#include <memory>
#include <string>
#include <vector>

#include "SubstitutionTree.h"
#include "WordInfo.h"
#include "WordList.h"

// The no-translate text that selects marking instead of replacing.
inline constexpr const char* kNoTranslateSpanMode = "html_span_class";
inline constexpr const char* kNoTranslateSpanOpen = "<span class='notranslate'>";
inline constexpr const char* kNoTranslateSpanClose = "</span>";

// With it a comma inside a phrase neither stops the phrase nor empties the
// buffers, and a bare comma word halts a trie only while its buffer is empty.
extern bool blowThroughComma;

// What feeding one word to one trie did.
struct SubstitutionReturn {
  bool halted = false;
  bool success = false;            // a phrase was completed
  bool eraseOriginalWord = false;  // the word left the caller's list: held, or replaced
  std::vector<std::shared_ptr<WordInfo>> injectionWords;
};

// `nextProcessedWordToUpper` and `lastProcessedWord` are the caller's state
// from call to call: the next emitted word must start with a capital, and
// the last word emitted.
void processWordsForSubstitutions(WordList& aWords, MultiTreeParams& params, bool& nextProcessedWordToUpper,
                                  std::shared_ptr<WordInfo>& lastProcessedWord, std::string noTranslate, bool print);

// Emits every word still held in the tries, each as itself unless a phrase
// completes inside what is held, and leaves the tries at their roots: for a
// caller that stops sending words.
void flushWordsForSubstitutions(WordList& aWords, MultiTreeParams& params, bool& nextProcessedWordToUpper,
                                std::shared_ptr<WordInfo>& lastProcessedWord, std::string noTranslate, bool print);

SubstitutionReturn processWordForSubstitutions(std::shared_ptr<WordInfo> paWord, SingleTreeParams& tree,
                                               bool& nextProcessedWordToUpper,
                                               std::shared_ptr<WordInfo>& lastProcessedWord,
                                               const std::string& noTranslate, bool print);

// The transition from the trie's cursor for one word.
[[nodiscard]] ConnectionInfo find_connection(const std::shared_ptr<WordInfo>& paWord, const SingleTreeParams& tree);

// The replacement words of a phrase that ended with `originalWord`.
void populateInjectionWords(std::vector<std::shared_ptr<WordInfo>>& injectionWords,
                            const std::string& replacementPhrase, WordInfo& originalWord,
                            bool& nextProcessedWordToUpper, std::shared_ptr<WordInfo>& lastProcessedWord,
                            const ConnectionInfo& transitionInfo);

// The held words from the first up to `cursor` (-1: the last one) between
// the two span words.
void populateInjectionWordsSpanNoTranslate(std::vector<std::shared_ptr<WordInfo>>& injectionWords,
                                           SingleTreeParams& tree, int cursor);

// Escapes '"', '&', '\'', '<' and '>' as HTML entities, in one pass.
void htmlescape(std::string& data);
