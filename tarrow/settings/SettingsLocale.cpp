/*
 * Turns a language or model name into a UTF-8 locale and installs it: the name is cut to its
 * language tag, the generated locale is checked, and a neutral one takes its place when the check
 * fails.
 */
#include "SettingsLocale.h"

#include <boost/locale/generator.hpp>
#include <boost/locale/info.hpp>

#include "LogPrint.h"
#include "ModelDataLocale.h"

namespace {

constexpr const char* kLanguageNeutralLocale = "C.UTF-8";

bool readsUtf8(const std::locale& locale) {
  // has_facet comes first because use_facet throws std::bad_cast for a locale without the facet.
  return std::has_facet<boost::locale::info>(locale) && std::use_facet<boost::locale::info>(locale).utf8();
}

}  // namespace

std::string localeNameFor(const std::string& languageOrModel) {
  if (languageOrModel.empty()) return "";
  // Without a '_' find gives npos and substr keeps the whole name.
  return languageOrModel.substr(0, languageOrModel.find('_')) + ".UTF-8";
}

std::locale generateUtf8Locale(const std::string& name) {
  boost::locale::generator generator;
  std::locale locale = generator(name);
  if (readsUtf8(locale)) return locale;
  VoroAPI::log->printToLog("WARNING: '%s' names no UTF-8 locale; words are lower-cased by language-neutral rules\n",
                           name.c_str());
  return generator(kLanguageNeutralLocale);
}

void setRecogniserLocales(const std::string* baseModel) {
  if (baseModel == nullptr) {
    modelDataLocale = generateUtf8Locale(localeNameFor("en-US"));
    return;
  }
  const std::locale locale = generateUtf8Locale(localeNameFor(*baseModel));
  std::locale::global(locale);
  modelDataLocale = locale;
}
