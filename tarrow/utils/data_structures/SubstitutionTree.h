#pragma once
// Phrase substitution tries. The settings step builds two tries from the
// substitution file at start-up (one matched exactly, one without regard to
// letter case); afterwards every channel's pipeline walks them word by word
// without locks, each keeping its own place in a MultiTreeParams.
//
// Lookups and the trie printout write diagnostic lines to standard output.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "WordInfo.h"

class SubstitutionNode;

// The answer of a child lookup.
struct ConnectionInfo {
  SubstitutionNode* connectionNode = nullptr;
  bool matchedWithPunct = false;  // set by the pipeline's own lookup only
  bool allowHalt = true;
};

class SubstitutionNode {
 public:
  explicit SubstitutionNode(bool treeCaseSensitive);  // a root
  SubstitutionNode(SubstitutionNode& parent, std::string transitionWord, bool treeCaseSensitive);
  SubstitutionNode(const SubstitutionNode&) = delete;
  SubstitutionNode& operator=(const SubstitutionNode&) = delete;

  // Enters `child` under its transition word (lowered in a case-insensitive
  // trie), replacing an entry of the same key. Does not take ownership.
  void addConnection(SubstitutionNode& child);
  void setPhraseSubstitution(std::string replacementPhrase);
  [[nodiscard]] bool hasConnection(std::string transitionWord) const;
  [[nodiscard]] SubstitutionNode* getConnection_(std::string transitionWord) const;
  // The lookup of a recognised word: a trailing comma is dropped, and a
  // trailing sentence-ending mark may match as a step of its own.
  [[nodiscard]] ConnectionInfo getConnection(std::string transitionWord) const;
  [[nodiscard]] std::vector<SubstitutionNode*> getAllConnections() const;

  [[nodiscard]] std::string getTransitionWord() const { return _transitionWord; }
  [[nodiscard]] SubstitutionNode* getParent() const { return _parent; }
  [[nodiscard]] bool isRoot() const { return _parent == nullptr; }
  [[nodiscard]] bool isCaseSensitive() const { return _treeCaseSensitive; }
  [[nodiscard]] bool isFinalPhraseWord() const { return _isFinalPhraseWord; }
  [[nodiscard]] std::string getReplacementPhrase() const { return _replacementPhrase; }

  void debugPrint() const;
  void debugPrintConnections(std::string pref) const;

 private:
  [[nodiscard]] std::string keyOf(const std::string& transitionWord) const;

  SubstitutionNode* _parent = nullptr;
  std::string _transitionWord;
  bool _treeCaseSensitive = true;
  bool _isFinalPhraseWord = false;
  std::string _replacementPhrase;
  std::unordered_map<std::string, SubstitutionNode*> _connectionByTransitionWord;
};

// The matching state of one trie for one channel.
struct SingleTreeParams {
  SubstitutionNode* root = nullptr;
  std::vector<std::shared_ptr<WordInfo>> wordBuffer;
  SubstitutionNode* cursor = nullptr;
  bool halted = false;

  SingleTreeParams() = default;
  explicit SingleTreeParams(SubstitutionNode* pRoot) : root(pRoot) {}
};

// The matching state of every trie for one channel.
struct MultiTreeParams {
  int n = 0;
  std::vector<SingleTreeParams> trees;
};

// Both tries of a substitution file. Owns every node; the settings step keeps
// it for the whole run, so the plain pointers of the nodes and of every
// SingleTreeParams stay valid.
class SubstitutionTrees {
 public:
  SubstitutionTrees();
  SubstitutionTrees(SubstitutionTrees&&) = default;
  SubstitutionTrees& operator=(SubstitutionTrees&&) = default;

  // Builds both tries from a substitution file's text, a JSON object whose
  // "substitutions" array holds {"word", "substitution", "caseSensitive"}
  // objects ("caseSensitive" true when absent). On a malformed file returns
  // false with `error` saying what is wrong, and adds nothing.
  [[nodiscard]] bool addFromJson(const std::string& json, std::string& error);
  // The same from a file.
  [[nodiscard]] bool addFromFile(const std::string& path, std::string& error);
  // Enters one phrase; false (nothing entered) when it has no word.
  bool addPhrase(const std::string& words, const std::string& substitution, bool caseSensitive);

  [[nodiscard]] SubstitutionNode* caseSensitiveRoot() const { return _pCaseSensitiveRoot; }
  [[nodiscard]] SubstitutionNode* caseInsensitiveRoot() const { return _pCaseInsensitiveRoot; }
  // A matching state with one fresh SingleTreeParams per trie: the
  // case-sensitive trie first.
  [[nodiscard]] MultiTreeParams makeParams() const;

 private:
  std::vector<std::unique_ptr<SubstitutionNode>> _nodes;
  SubstitutionNode* _pCaseSensitiveRoot = nullptr;
  SubstitutionNode* _pCaseInsensitiveRoot = nullptr;
};
