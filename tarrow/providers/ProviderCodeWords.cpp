/*
 * Looks up code words by engine name and service names by code word in two tables that share the
 * constants below, so a new provider needs a row in each.
 */
#include "ProviderCodeWords.h"

// These constants have external linkage only because the header declares them extern first.
const std::string AAI_OBF = "Apple";
const std::string AMZ_OBF = "Avocado";
const std::string MS_OBF = "Mango";
const std::string SM_OBF = "Sushi";
const std::string WAT_OBF = "Waffle";

namespace {

const std::string kRev = "REVWS";

}  // namespace

std::string withServiceName(const std::string& codeWord) {
  struct Row {
    const std::string& codeWord;
    const char* service;
  };
  const Row kRows[] = {{AAI_OBF, "AssemblyAI"},   {AMZ_OBF, "Amazon Transcribe"},
                       {MS_OBF, "Microsoft speech"}, {SM_OBF, "Speechmatics"},
                       {WAT_OBF, "IBM Watson Speech to Text"}, {kRev, "Rev.ai"}};
  for (const Row& r : kRows) {
    // Whole-string match, so "Sushi (Speechmatics)" passes through unchanged and a second call
    // adds nothing.
    if (r.codeWord == codeWord) return codeWord + " (" + r.service + ")";
  }
  return codeWord;
}

std::string codeWordOfEngine(const std::string& engine) {
  struct Row {
    const char* engine;
    const std::string& codeWord;
  };
  const Row kRows[] = {{"assemblyai", AAI_OBF}, {"amazon-transcribe", AMZ_OBF}, {"microsoft", MS_OBF},
                       {"speechmatics", SM_OBF}, {"watson", WAT_OBF},          {"rev", kRev}};
  for (const Row& r : kRows) {
    // Case counts: "rev" gives "REVWS", "Rev" gives the empty string.
    if (engine == r.engine) return r.codeWord;
  }
  return "";
}
