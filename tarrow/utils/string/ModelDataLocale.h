#pragma once
// The engine's language locale. Default-constructed at program start; the
// recognisers' settings replace it, once at start-up, with a Boost.Locale
// locale for the recogniser's language before the substitution trees are
// built. Read without locks afterwards.

#include <locale>
#include <string>

extern std::locale modelDataLocale;

// modelDataLocale's lower-casing; ASCII lowering when the locale has no
// Boost.Locale converter or the text is no valid UTF-8.
[[nodiscard]] std::string lowerInModelLocale(const std::string& text);

// True when modelDataLocale carries a Boost.Locale converter (the settings
// step stops the engine when it does not).
[[nodiscard]] bool modelDataLocaleCanLower();
