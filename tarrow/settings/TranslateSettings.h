#pragma once
// The translation settings builder (engine keys "google-translate",
// "microsoft-translate" and "deepl-translate"): the languages and their
// locales, the translation options, speech output, and the phrases never
// translated, read from the option `no_translate_map` into two trees kept by
// the context. Start-up only (main thread); a rejected setting stops the
// start-up through the context.

#include "SettingsContext.h"
#include "TarrowOptions.h"
#include "TranslateProviderInitParams.h"

[[nodiscard]] TranslateProviderInitParams* get_translate_init_params(const TarrowOptions& options,
                                                                     SettingsContext& context);
