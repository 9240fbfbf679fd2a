// The factory's translation rows: each key builds its provider, configured
// from the record, with audio off for the channel.
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <string>
#include <vector>

#include "AsrProviderFactory.h"
#include "ManualAsrClock.h"
#include "MsTranslateProvider.h"
#include "TestDirs.h"
#include "TranslateEngine.h"
#include "TranslateProviderInitParams.h"

namespace {

const std::string kStub = voro_test::SourcePath("tests/tarrow/providers/triva/stub_translate.py");
const std::string kTtsStub = voro_test::SourcePath("tests/tarrow/providers/texttospeech/stub_tts.py");

class TranslateFactoryTest : public ::testing::Test {
 protected:
  TranslateFactoryTest() {
    for (const char* prefix : {"GOOGLE", "DEEPL", "MICROSOFT"}) {
      ::setenv((std::string(prefix) + "_TRANSLATE_PYTHON_INTERPRETER").c_str(), "/usr/bin/python3", 1);
      ::setenv((std::string(prefix) + "_TRANSLATE_PYTHON_SCRIPT").c_str(), kStub.c_str(), 1);
    }
    ::setenv("GOOGLE_TTS_PYTHON_SCRIPT", kTtsStub.c_str(), 1);
    record.from = "echo";
    record.to = "es";
    record.tone = "informal";
  }
  ~TranslateFactoryTest() override {
    for (const char* prefix : {"GOOGLE", "DEEPL", "MICROSOFT"}) {
      ::unsetenv((std::string(prefix) + "_TRANSLATE_PYTHON_INTERPRETER").c_str());
      ::unsetenv((std::string(prefix) + "_TRANSLATE_PYTHON_SCRIPT").c_str());
    }
    ::unsetenv("GOOGLE_TTS_PYTHON_SCRIPT");
  }

  boost::asio::io_context ioc;
  asr_test::ManualAsrClock clock;
  TranslateProviderInitParams record;
};

TEST_F(TranslateFactoryTest, EachKeyBuildsItsProviderWithAudioOff) {
  for (const char* key : {"google-translate", "deepl-translate", "microsoft-translate"}) {
    SCOPED_TRACE(key);
    record.sEngine = key;
    record.engine = key;
    const BuiltAsrProvider built = buildAsrProvider(ioc, &record, 0);
    ASSERT_NE(built.provider, nullptr);
    EXPECT_EQ(built.row->audio, TrackAudio::kDisabled);
    EXPECT_EQ(built.row->punctuation, TrackPunctuation::kUnchanged);
    EXPECT_TRUE(built.provider->isActive());
    EXPECT_EQ(built.provider->startConnection(), 1);
    EXPECT_EQ(dynamic_cast<MsTranslateProvider*>(built.provider) != nullptr,
              std::string(key) == "microsoft-translate");
    EXPECT_EQ(dynamic_cast<TranslateProvider*>(built.provider)->textToSpeech(), nullptr);
    delete built.provider;
  }
}

TEST_F(TranslateFactoryTest, SpeechOfTheTargetLanguageWhenAsked) {
  record.sEngine = record.engine = "google-translate";
  record.provide_tts = true;
  std::vector<std::string> audio;
  record.tts_handler = [&](std::string bytes, unsigned, unsigned, unsigned, unsigned) { audio.push_back(bytes); };
  const BuiltAsrProvider built = buildAsrProvider(ioc, &record, 0);
  auto* provider = dynamic_cast<TranslateEngine*>(built.provider);
  ASSERT_NE(provider, nullptr);
  ASSERT_NE(provider->textToSpeech(), nullptr);
  EXPECT_EQ(provider->textToSpeech()->language(), "es");
  std::vector<std::vector<std::string>> lists;
  provider->set_send_words_handler([&](WordList& words) {
    std::vector<std::string> texts;
    for (const auto& w : words.getWords()) texts.push_back(w->getWord());
    lists.push_back(texts);
  });
  // The echo comes back as a translation, which is captioned and spoken.
  provider->sendRecoveredCaptions("Hello.");
  while (lists.empty()) {
    pollfd p{provider->child().fd(), POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 60000), 0);
    clock.advanceMillis(TranslateEngine::kTickMillis);
  }
  EXPECT_EQ(lists[0], (std::vector<std::string>{"ECHO", "Hello."}));
  delete built.provider;
}

}  // namespace
