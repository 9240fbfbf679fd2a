#pragma once
// The engine's two language locales, set once by the settings builders from
// the recogniser's language: the process's global locale and
// modelDataLocale (ModelDataLocale.h), with which the substitution trees
// lower-case words. Start-up only (main thread).

#include <locale>
#include <string>

// The Boost.Locale name for a base model or language code: its language tag
// (a recogniser model name's "_..." suffix dropped, so "en-US_BroadbandModel"
// gives "en-US") followed by ".UTF-8". The empty name stays empty (the
// system's default locale).
[[nodiscard]] std::string localeNameFor(const std::string& languageOrModel);

// A Boost.Locale locale for `name` that reads and writes UTF-8. A name from
// which Boost.Locale makes no UTF-8 locale (it would then lower-case byte by
// byte and drop every non-ASCII letter) gives the language-neutral UTF-8
// locale instead, with a warning in the main log.
[[nodiscard]] std::locale generateUtf8Locale(const std::string& name);

// Both locales from the base model (present), or modelDataLocale alone for
// American English (absent), as the Watson, Speechmatics, Microsoft,
// Amazon and Rev settings set them.
void setRecogniserLocales(const std::string* baseModel);
