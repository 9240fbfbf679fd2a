// The factory's Watson row: the record of its kind builds the Watson
// recogniser, configured from it; a record of another kind builds nothing.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AsrProviderFactory.h"
#include "FakeProviderWebSocket.h"
#include "LogPrint.h"
#include "ManualAsrClock.h"
#include "SpeechmaticsSaasWebSocket.h"
#include "SpeechmaticsWebSocket.h"
#include "WatsonWebSocket.h"

namespace {

// Appends the texts to one string under a lock, so lines may arrive from another thread while a
// test searches. A search can match across the border between two calls.
class RecordingLog : public VoroAPI::LogPrint {
 public:
  void printToLog_str(const std::string& text) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _text += text;
  }
  bool contains(const std::string& part) {
    std::lock_guard<std::mutex> lock(_mutex);
    return _text.find(part) != std::string::npos;
  }

 private:
  std::mutex _mutex;
  std::string _text;
};

class AsrProviderFactoryTest : public testing::Test {
 protected:
  void SetUp() override { VoroAPI::SetVoroAPILogPrinter(&_log); }
  // The sink is global and _log dies with the fixture, so the default printer has to be back
  // before that.
  void TearDown() override { VoroAPI::SetVoroAPILogPrinter(&VoroAPI::defaultPrinter); }

  // Declared first and therefore destroyed last among the fixture's members. The tests build
  // recognisers on it but do not call run on it themselves.
  boost::asio::io_context _ioc;
  asr_test::ManualAsrClock _clock;
  RecordingLog _log;
};

TEST_F(AsrProviderFactoryTest, WatsonRecordBuildsTheWatsonRecogniser) {
  WatsonInitParams params;
  params.sCustomModel = "cm-7";
  params.sWatsonUriBase = "localhost:1/instances/i";
  params.sTokenServiceHost = "localhost:1";
  const BuiltAsrProvider built = buildAsrProvider(_ioc, &params, 3);
  ASSERT_NE(built.provider, nullptr);
  // The factory hands back a raw pointer that the caller must release. Taking ownership here frees
  // the recogniser even if a later ASSERT leaves the test early.
  std::unique_ptr<AsrProvider> owned(built.provider);
  auto* watson = dynamic_cast<WatsonWebSocket*>(built.provider);
  ASSERT_NE(watson, nullptr);
  EXPECT_EQ(watson->providerType, "watson");
  EXPECT_EQ(watson->getAudioChannelIdx(), 3u);
  EXPECT_EQ(watson->customModelInUse(), "cm-7");
  ASSERT_NE(built.row, nullptr);
  EXPECT_EQ(std::string(built.row->key), "watson");
  EXPECT_EQ(built.row->punctuation, TrackPunctuation::kUnchanged);
  EXPECT_EQ(built.row->audio, TrackAudio::kAttached);
  EXPECT_TRUE(_log.contains("channel 3: engine 'watson'; its recogniser's lines say Waffle (IBM Watson Speech to Text)\n"));
  // Closes the recogniser before the owning pointer deletes it at the end of the scope.
  watson->close();
}

// The key alone is not enough: the record's engine name says "watson" but its C++ type is another
// one. The factory must notice this, return no provider and log an error, instead of reading the
// record as Watson settings.
TEST_F(AsrProviderFactoryTest, WatsonKeyWithARecordOfAnotherKindBuildsNothing) {
  FakeProviderInitParams params;
  params.sEngine = "watson";
  EXPECT_EQ(buildAsrProvider(_ioc, &params, 0).provider, nullptr);
  EXPECT_TRUE(_log.contains("ERROR: the settings for engine 'watson' are not of its kind"));
}

// The hosted service for sm_type "saas", the on-premises recogniser for
// anything else; the service punctuates, so the track's pass is off.
TEST_F(AsrProviderFactoryTest, SpeechmaticsRecordBuildsTheRecogniserItsTypeNames) {
  struct Case {
    const char* smType;
    bool hosted;
  };
  // The type is compared exactly: "SaaS" in another case and the empty string both lead to the
  // on-premises recogniser.
  for (const Case c : {Case{"saas", true}, Case{"vm", false}, Case{"SaaS", false}, Case{"", false}}) {
    SCOPED_TRACE(c.smType);
    SpeechmaticsInitParams params;
    params.sm_type = c.smType;
    params.sm_ip = "localhost:1";
    const BuiltAsrProvider built = buildAsrProvider(_ioc, &params, 2);
    ASSERT_NE(built.provider, nullptr);
    ASSERT_NE(built.row, nullptr);
    EXPECT_EQ(std::string(built.row->key), "speechmatics");
    EXPECT_EQ(built.row->punctuation, TrackPunctuation::kOff);
    EXPECT_EQ(built.row->audio, TrackAudio::kAttached);
    // Both casts are checked on every row, so the two classes must stay unrelated: if the hosted
    // one derived from the other, the second check would fail for "saas".
    EXPECT_EQ(dynamic_cast<SpeechmaticsSaasWebSocket*>(built.provider) != nullptr, c.hosted);
    EXPECT_EQ(dynamic_cast<SpeechmaticsWebSocket*>(built.provider) != nullptr, !c.hosted);
    EXPECT_EQ(built.provider->getAudioChannelIdx(), 2u);
    EXPECT_TRUE(_log.contains("channel 2: engine 'speechmatics'; its recogniser's lines say Sushi (Speechmatics)\n"));
    built.provider->close();
    // Hands the closed recogniser over to be kept until the process ends, so unlike the Watson
    // test this one neither owns nor deletes it.
    keepAsrProviderUntilExit(built.provider);
  }
  FakeProviderInitParams other;
  other.sEngine = "speechmatics";
  EXPECT_EQ(buildAsrProvider(_ioc, &other, 0).provider, nullptr);
  EXPECT_TRUE(_log.contains("ERROR: the settings for engine 'speechmatics' are not of its kind"));
}

}  // namespace
