#include "ProviderCodeWords.h"

const std::string AAI_OBF = "Apple";
const std::string AMZ_OBF = "Avocado";
const std::string MS_OBF = "Mango";
const std::string SM_OBF = "Sushi";
const std::string WAT_OBF = "Waffle";

std::string withServiceName(const std::string& codeWord) {
  struct Row {
    const std::string& codeWord;
    const char* service;
  };
  static const std::string kRev = "REVWS";
  const Row kRows[] = {{AAI_OBF, "AssemblyAI"},   {AMZ_OBF, "Amazon Transcribe"},
                       {MS_OBF, "Microsoft speech"}, {SM_OBF, "Speechmatics"},
                       {WAT_OBF, "IBM Watson Speech to Text"}, {kRev, "Rev.ai"}};
  for (const Row& r : kRows) {
    if (r.codeWord == codeWord) return codeWord + " (" + r.service + ")";
  }
  return codeWord;
}
