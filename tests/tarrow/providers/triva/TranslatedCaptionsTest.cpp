// Captions already in the program, translated by the offline apertium child,
// leave the caption track as Spanish CEA-608 captions (read back through the
// encoder emulation).
#include <gtest/gtest.h>
#include <poll.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "CaptionTrackTestSupport.h"
#include "SubstitutionTree.h"
#include "TestDirs.h"
#include "TranslateEngine.h"
#include "TranslateProviderInitParams.h"

namespace {

using caption_track_test::CaptionTrackFixture;

const std::string kApertium = voro_test::SourcePath("tarrow/providers/triva/offline/apertium_translate.py");

class TranslatedCaptionsTest : public CaptionTrackFixture {
 protected:
  void SetUp() override {
    CaptionTrackFixture::SetUp();
    ::setenv("GOOGLE_TRANSLATE_PYTHON_INTERPRETER", "/usr/bin/python3", 1);
    ::setenv("GOOGLE_TRANSLATE_PYTHON_SCRIPT", kApertium.c_str(), 1);
    trees.addPhrase("Dove", "[Do Not Translate]", true);
    translate.sEngine = translate.engine = "google-translate";
    translate.from = "en";
    translate.to = "es";
    translate.noTranslateSensTreeRoot = trees.caseSensitiveRoot();
    translate.noTranslateInsensTreeRoot = trees.caseInsensitiveRoot();
    params.pProviderSettings = &translate;
  }
  void TearDown() override {
    CaptionTrackFixture::TearDown();
    ::unsetenv("GOOGLE_TRANSLATE_PYTHON_INTERPRETER");
    ::unsetenv("GOOGLE_TRANSLATE_PYTHON_SCRIPT");
  }

  SubstitutionTrees trees;
  TranslateProviderInitParams translate;
};

TEST_F(TranslatedCaptionsTest, ProgramCaptionsGoOutInSpanish) {
  makeTrack();
  auto* engine = dynamic_cast<TranslateEngine*>(track->getAsrTrack(0)->getAsrProvider());
  ASSERT_NE(engine, nullptr);
  track->sendRecoveredCaptions("Hello, my friend. Call Dove now.");
  run();
  std::vector<std::string> sent;
  // Ticks once the child has answered; then the read-speed limiter's
  // seconds until every word is out.
  for (int ticks = 0; sent.size() < 6 && ticks < 20; ++ticks) {
    if (engine->lastTranslation().empty()) {
      pollfd p{engine->child().fd(), POLLIN, 0};
      ASSERT_GT(::poll(&p, 1, 60000), 0) << "the apertium child never answered";
    }
    advance(TranslateEngine::kTickMillis);
    for (const std::string& w : takeSentWords()) sent.push_back(w);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"Hola,", "mi", "amigo.", "Llamada", "Dove", "ahora."}));
}

}  // namespace
