/*
 * Builds the translation record from the options and sets the process's locales on the way. The
 * source language decides modelDataLocale and the target language the global C++ locale. The
 * protected phrases are read and checked as a whole by readProtectedPhrases, then entered word by
 * word into one of two trees, chosen by case sensitivity. The record, the trees and their nodes
 * are all made through the context's keep, and the record only points at the two roots.
 */
#include "TranslateSettings.h"

#include <json/json.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <vector>

#include "LogPrint.h"
#include "ModelDataLocale.h"
#include "SettingsLocale.h"
#include "SubstitutionTree.h"
#include "VocabularyFile.h"

namespace {

// What the translation service is told a protected phrase stands for; the
// span markup the engines send never shows it.
constexpr const char* kDoNotTranslate = "[Do Not Translate]";

struct ProtectedPhrase {
  std::vector<std::string> words;
  bool caseSensitive = false;
};

// Splits at spaces only, so a tab stays inside its word. Repeated, leading or trailing spaces give
// empty parts, which are dropped: "New  York " becomes "New" and "York".
std::vector<std::string> wordsOf(const std::string& phrase) {
  std::vector<std::string> words;
  std::istringstream in(phrase);
  std::string word;
  while (std::getline(in, word, ' ')) {
    if (!word.empty()) words.push_back(word);
  }
  return words;
}

// The file's phrases, all checked before any is entered; on failure
// nothing, with `error` worded to follow the file's name.
bool readProtectedPhrases(const std::string& path, std::vector<ProtectedPhrase>& phrases, std::string& error) {
  const std::optional<Json::Value> file = readJsonFile(path, error);
  if (!file) return false;
  const Json::Value& root = *file;
  // The object test must come first, since JsonCpp refuses a lookup by name on an array, string or
  // number. A missing key reads as null and fails the array test.
  if (!root.isObject() || !root["noTranslate"].isArray()) {
    error = "has no \"noTranslate\" array in a JSON object";
    return false;
  }
  const Json::Value& list = root["noTranslate"];
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    const Json::Value& element = list[i];
    const std::string at = "has a bad value at noTranslate[" + std::to_string(i) + "]";
    if (!element.isObject()) {
      error = at + ": expected an object";
      return false;
    }
    ProtectedPhrase phrase;
    if (element["phrase"].isString()) phrase.words = wordsOf(element["phrase"].asString());
    // Catches a missing phrase, one that is not a string and one made only of spaces. An empty
    // word list must not get through: enterProtectedPhrase would then mark the root itself.
    if (phrase.words.empty()) {
      error = at + ".phrase: expected a string with a word";
      return false;
    }
    // An absent flag means false, but an explicit null counts as a member and is refused.
    if (element.isMember("caseSensitive") && !element["caseSensitive"].isBool()) {
      error = at + ".caseSensitive: expected true or false";
      return false;
    }
    phrase.caseSensitive = element.get("caseSensitive", false).asBool();
    phrases.push_back(std::move(phrase));
  }
  return true;
}

// Walks down from the root one word at a time, reusing nodes that exist and adding the rest. After
// "New York", the phrase "New Jersey" shares the node "New" and adds only "Jersey". Only the last
// word's node gets the substitution, so a phrase that begins another can be marked on its own, and
// a duplicate merely sets the same text again.
void enterProtectedPhrase(const ProtectedPhrase& phrase, SubstitutionNode& root, SettingsContext& context) {
  SubstitutionNode* node = &root;
  for (const std::string& word : phrase.words) {
    if (SubstitutionNode* existing = node->getConnection_(word)) {
      node = existing;
      continue;
    }
    auto* child = context.keep<SubstitutionNode>(*node, word, phrase.caseSensitive);
    node->addConnection(*child);
    node = child;
  }
  node->setPhraseSubstitution(kDoNotTranslate);
}

}  // namespace

TranslateProviderInitParams* get_translate_init_params(const TarrowOptions& options, SettingsContext& context) {
  auto* record = context.keep<TranslateProviderInitParams>();
  record->engine = options.engine.value_or("");
  // The dereference of translate_to further down relies on this stop not returning.
  if (!options.translate_to) {
    context.stopWithLogLine("Can't select translation without a destination language\n");
  }
  record->from = options.translate_from;
  record->to = *options.translate_to;

  modelDataLocale = generateUtf8Locale(localeNameFor(record->from));
  const std::string targetLocale = localeNameFor(record->to);
  // Replaces the locale of the whole process: streams and locale objects created from here on
  // start with the target language's, while the source language's stays apart in modelDataLocale.
  std::locale::global(generateUtf8Locale(targetLocale));
  std::printf("Set global locale to translate_to value: %s\n", targetLocale.c_str());

  record->bContext = options.context;
  record->tone = options.tone;
  // An empty tts_engine counts as none, and the context is asked for speech output only when an
  // engine is named.
  record->provide_tts = options.tts_engine && !options.tts_engine->empty();
  if (record->provide_tts) record->tts_handler = context.speechOutput();

  // Both roots are made even without a phrase file, so the record always points at two trees,
  // possibly empty.
  auto* sensitiveRoot = context.keep<SubstitutionNode>(true);
  auto* insensitiveRoot = context.keep<SubstitutionNode>(false);
  if (options.no_translate_map) {
    std::vector<ProtectedPhrase> phrases;
    std::string error;
    if (!readProtectedPhrases(*options.no_translate_map, phrases, error)) {
      context.stopWithLogLine("No-translate file '" + *options.no_translate_map + "' " + error + "\n");
    }
    for (const auto& phrase : phrases) {
      // A tree holds phrases of one kind only, so the flag given to each node agrees with its
      // root's.
      enterProtectedPhrase(phrase, phrase.caseSensitive ? *sensitiveRoot : *insensitiveRoot, context);
    }
  }

  record->glossaryID = options.glossary_id;
  VoroAPI::log->printToLog("Using glossary model '%s'\n", record->glossaryID.c_str());

  if (options.debug) {
    std::cout << "== [DO NOT TRANSLATE] Sens Tree debug print ==\n";
    sensitiveRoot->debugPrint();
    std::cout << "== [DO NOT TRANSLATE] Insens Tree debug print ==\n";
    insensitiveRoot->debugPrint();
  }
  record->noTranslateSensTreeRoot = sensitiveRoot;
  record->noTranslateInsensTreeRoot = insensitiveRoot;
  return record;
}
