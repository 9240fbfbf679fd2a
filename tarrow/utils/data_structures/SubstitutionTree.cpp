/*
 * Builds and searches two phrase tries, one keyed by exact text and one by lowered text. Phrases
 * arrive singly or from JSON, are cut into steps, and share nodes for as long as their first steps
 * agree; the last step's node carries the replacement. A lookup starts at a node and returns the
 * node reached by the next recognised word, or null. SubstitutionTrees owns the nodes, while
 * parents, children and matching states refer to them by plain pointer. Phrases have to be entered
 * before lookups begin on other threads, because nothing here locks.
 */
#include "SubstitutionTree.h"

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include <json/json.h>

#include "ModelDataLocale.h"

namespace {

// Diagnostic lines of the punctuation fallbacks.
constexpr bool debugPrinting = true;

// A phrase's steps: its words split at spaces, a trailing sentence-ending
// mark as a step of its own, a trailing comma dropped.
std::vector<std::string> phraseSteps(const std::string& words) {
  std::vector<std::string> steps;
  std::istringstream in(words);
  std::string token;
  while (std::getline(in, token, ' ')) {
    // Repeated spaces give empty tokens; skipping them also guarantees that back() below has a
    // character to read.
    if (token.empty()) {
      continue;
    }
    // One mark at most is split off: "Hello, world." gives the steps "Hello", "world" and ".",
    // while "what?!" gives "what?" and "!".
    const std::string mark(1, token.back());
    if (mark == ",") {
      token.pop_back();
      if (!token.empty()) {
        steps.push_back(token);
      }
    } else if (WordInfo::isSentenceEndingPunct(mark)) {
      token.pop_back();
      if (!token.empty()) {
        steps.push_back(token);
      }
      steps.push_back(mark);
    } else {
      steps.push_back(token);
    }
  }
  return steps;
}

}  // namespace

SubstitutionNode::SubstitutionNode(bool treeCaseSensitive)
    : _transitionWord("root"), _treeCaseSensitive(treeCaseSensitive) {}

SubstitutionNode::SubstitutionNode(SubstitutionNode& parent, std::string transitionWord, bool treeCaseSensitive)
    : _parent(&parent), _transitionWord(std::move(transitionWord)), _treeCaseSensitive(treeCaseSensitive) {}

std::string SubstitutionNode::keyOf(const std::string& transitionWord) const {
  // Entering and looking up both go through this key, so the two foldings cannot drift apart.
  return _treeCaseSensitive ? transitionWord : lowerInModelLocale(transitionWord);
}

void SubstitutionNode::addConnection(SubstitutionNode& child) {
  // Only the key is lowered; the child keeps the spelling it was first entered with.
  _connectionByTransitionWord[keyOf(child._transitionWord)] = &child;
}

void SubstitutionNode::setPhraseSubstitution(std::string replacementPhrase) {
  // A node with children can be final too: "new" and "new york" may both be phrases. Entering the
  // same steps again overwrites the earlier replacement.
  _isFinalPhraseWord = true;
  _replacementPhrase = std::move(replacementPhrase);
}

bool SubstitutionNode::hasConnection(std::string transitionWord) const {
  return _connectionByTransitionWord.count(keyOf(transitionWord)) != 0;
}

SubstitutionNode* SubstitutionNode::getConnection_(std::string transitionWord) const {
  const auto it = _connectionByTransitionWord.find(keyOf(transitionWord));
  return it == _connectionByTransitionWord.end() ? nullptr : it->second;
}

ConnectionInfo SubstitutionNode::getConnection(std::string transitionWord) const {
  ConnectionInfo info;
  if (transitionWord.empty()) {
    return info;
  }
  const std::string mark(1, transitionWord.back());
  // The comma goes before the first lookup because phraseSteps never stores one: "world," is
  // looked up as "world".
  if (mark == ",") {
    transitionWord.pop_back();
  }
  // The text as it stands is tried first, so a lone "." finds its own step here and needs no
  // splitting.
  info.connectionNode = getConnection_(transitionWord);
  if (info.connectionNode != nullptr || !WordInfo::isSentenceEndingPunct(mark)) {
    return info;
  }

  transitionWord.pop_back();
  if (transitionWord.empty()) {
    if (debugPrinting) {
      std::cout << "Word is entirely punct, don't need to perform two separate transitions\n";
    }
    std::cout << _transitionWord << "\n";
    if (!_connectionByTransitionWord.empty()) {
      std::cout << _connectionByTransitionWord.begin()->second->_transitionWord << "\n";
    }
    info.connectionNode = getConnection_(mark);
    std::cout << (info.connectionNode == nullptr) << "\n";
    return info;
  }

  const SubstitutionNode* wordNode = getConnection_(transitionWord);
  if (debugPrinting) {
    std::cout << "Double transitions if transitionNode not null " << (wordNode == nullptr) << " | " << transitionWord
              << " then " << mark << "\n";
  }
  // From this node "world." goes to "world" and then to ".", so the result lies two levels down.
  // Both steps must exist, otherwise the answer is null.
  info.connectionNode = wordNode == nullptr ? nullptr : wordNode->getConnection_(mark);
  return info;
}

std::vector<SubstitutionNode*> SubstitutionNode::getAllConnections() const {
  std::vector<SubstitutionNode*> children;
  children.reserve(_connectionByTransitionWord.size());
  // The children come in the hash map's order, which is unspecified.
  for (const auto& entry : _connectionByTransitionWord) {
    children.push_back(entry.second);
  }
  return children;
}

void SubstitutionNode::debugPrint() const {
  std::cout << "=== [Substitution Node Tree] ===\n";
  std::cout << "Starting: " << _transitionWord << "\n";
  debugPrintConnections(">");
}

void SubstitutionNode::debugPrintConnections(std::string pref) const {
  if (_connectionByTransitionWord.empty()) {
    std::cout << "EMPTY";
    if (_isFinalPhraseWord) {
      std::cout << " | replacement: " << _replacementPhrase;
    }
    std::cout << "\n";
    return;
  }
  for (const auto& entry : _connectionByTransitionWord) {
    const SubstitutionNode* child = entry.second;
    std::cout << pref << child->_transitionWord << "(case sens:" << child->_treeCaseSensitive << ")";
    if (_isFinalPhraseWord) {
      std::cout << " | replacement: " << _replacementPhrase;
    }
    std::cout << "\n";
    // One more ">" for each level shows the depth of a node in the printout.
    child->debugPrintConnections(pref + ">");
  }
}

SubstitutionTrees::SubstitutionTrees() {
  // Each node has its own allocation, so neither growth of the vector nor a move of the whole
  // object changes the addresses that other nodes and matching states hold.
  _nodes.push_back(std::make_unique<SubstitutionNode>(true));
  _pCaseSensitiveRoot = _nodes.back().get();
  _nodes.push_back(std::make_unique<SubstitutionNode>(false));
  _pCaseInsensitiveRoot = _nodes.back().get();
}

bool SubstitutionTrees::addPhrase(const std::string& words, const std::string& substitution, bool caseSensitive) {
  const std::vector<std::string> steps = phraseSteps(words);
  if (steps.empty()) {
    return false;
  }
  SubstitutionNode* node = caseSensitive ? _pCaseSensitiveRoot : _pCaseInsensitiveRoot;
  for (const std::string& step : steps) {
    // Uses the plain lookup, since phraseSteps has already separated the marks and dropped the
    // commas.
    SubstitutionNode* next = node->getConnection_(step);
    if (next == nullptr) {
      // The parent is the node reached so far, so after "new york" the phrase "new jersey" adds
      // only "jersey" under the existing "new".
      _nodes.push_back(std::make_unique<SubstitutionNode>(*node, step, caseSensitive));
      next = _nodes.back().get();
      node->addConnection(*next);
    }
    node = next;
  }
  node->setPhraseSubstitution(substitution);
  return true;
}

bool SubstitutionTrees::addFromJson(const std::string& json, std::string& error) {
  Json::CharReaderBuilder builder;
  // Text after the closing brace counts as an error instead of being ignored.
  builder["failIfExtra"] = true;
  Json::Value root;
  std::string parseErrors;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(json.data(), json.data() + json.size(), &root, &parseErrors)) {
    error = "not valid JSON: " + parseErrors;
    // JsonCpp ends its messages with a newline; trimming it keeps the error on one line when a
    // caller adds to it.
    while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) {
      error.pop_back();
    }
    return false;
  }
  if (!root.isObject() || !root.isMember("substitutions") || !root["substitutions"].isArray()) {
    error = "no \"substitutions\" array in a JSON object";
    return false;
  }

  struct Entry {
    std::string word;
    std::string substitution;
    bool caseSensitive;
  };
  // Entries are gathered and checked before the first is entered, so a fault in the last one still
  // leaves both tries unchanged.
  std::vector<Entry> entries;
  const Json::Value& list = root["substitutions"];
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    const Json::Value& e = list[i];
    const std::string where = "substitution " + std::to_string(i + 1) + ": ";
    // Comes before the member reads, because JsonCpp treats a member lookup on a number, string or
    // array as a failed assertion.
    if (!e.isObject()) {
      error = where + "not a JSON object";
      return false;
    }
    // A missing member reads as null, which is not a string, so absence is caught here as well. An
    // empty "substitution" is accepted.
    if (!e["word"].isString() || !e["substitution"].isString()) {
      error = where + "\"word\" and \"substitution\" must be strings";
      return false;
    }
    if (e.isMember("caseSensitive") && !e["caseSensitive"].isBool()) {
      error = where + "\"caseSensitive\" must be true or false";
      return false;
    }
    Entry entry{e["word"].asString(), e["substitution"].asString(), e.get("caseSensitive", true).asBool()};
    // Catches words made only of spaces or commas, which would yield no step to hang the
    // replacement on.
    if (phraseSteps(entry.word).empty()) {
      error = where + "\"word\" holds no word";
      return false;
    }
    entries.push_back(std::move(entry));
  }
  for (const Entry& e : entries) {
    (void)addPhrase(e.word, e.substitution, e.caseSensitive);  // checked above
  }
  return true;
}

bool SubstitutionTrees::addFromFile(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::ostringstream text;
  // An empty file sets only the fail state of `text`; its string stays empty and is then refused
  // by the parser.
  text << in.rdbuf();
  if (!addFromJson(text.str(), error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

MultiTreeParams SubstitutionTrees::makeParams() const {
  MultiTreeParams params;
  params.trees.emplace_back(_pCaseSensitiveRoot);
  params.trees.emplace_back(_pCaseInsensitiveRoot);
  // Kept equal to the vector's size, so whoever adds a trie has to add it above this line.
  params.n = static_cast<int>(params.trees.size());
  return params;
}
