// The engine's language locales from base models and language codes.
#include "SettingsLocale.h"

#include <gtest/gtest.h>

#include <boost/locale/conversion.hpp>
#include <boost/locale/info.hpp>

#include <string>

#include "TarrowTestSupport.h"

namespace {

TEST(SettingsLocale, TheNameIsTheLanguageTagInUtf8) {
  struct Case {
    const char* given;
    const char* name;
  };
  const Case kCases[] = {{"en-US", "en-US.UTF-8"},
                         {"en-US_BroadbandModel", "en-US.UTF-8"},
                         {"es-ES_NarrowbandModel", "es-ES.UTF-8"},
                         {"de", "de.UTF-8"},
                         {"", ""}};
  for (const auto& c : kCases) EXPECT_EQ(localeNameFor(c.given), c.name) << c.given;
}

TEST(SettingsLocale, EveryLocaleReadsUtf8) {
  struct Case {
    const char* name;
    bool warned;
    const char* language;
  };
  const Case kCases[] = {{"en-GB.UTF-8", false, "en"},
                         {"tr-TR.UTF-8", false, "tr"},
                         {"en US.UTF-8", true, "c"},
                         {"en-US_BroadbandModel.UTF-8", true, "c"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    tarrow_test::ScopedRecordingLog log;
    const std::locale locale = generateUtf8Locale(c.name);
    const auto& info = std::use_facet<boost::locale::info>(locale);
    EXPECT_TRUE(info.utf8());
    EXPECT_EQ(info.language(), c.language);
    // Byte-wise ASCII rules would drop the accented letters.
    EXPECT_EQ(boost::locale::to_lower("ÉCOLE", locale), "école");
    const auto lines = log.take();
    EXPECT_EQ(lines.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(lines[0], std::string("WARNING: '") + c.name +
                              "' names no UTF-8 locale; words are lower-cased by language-neutral rules\n");
    }
  }
}

}  // namespace
