// Custom model training through the recogniser's addCorpus, against a
// loopback HTTPS stand-in of the customization interface, on the hand-run
// clock: the upload, its local copy, training 15 s later, retried every
// 15 s while the service answers 409 Conflict.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "WatsonCorpusTrainer.h"
#include "WatsonTestSupport.h"

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::seconds;
using watson_test::kApiKey;
using watson_test::RunUntil;

constexpr const char* kModelPath = "/instances/inst-1/v1/customizations/cm-1";

std::string Routes(const std::string& uploadAnswers, const std::string& trainAnswers) {
  return std::string(R"({"routes": [{"prefix": ")") + kModelPath + R"(/corpora/", "answers": [)" + uploadAnswers +
         R"(]}, {"prefix": ")" + kModelPath + R"(/train", "answers": [)" + trainAnswers + "]}]}";
}

class WatsonCorpusTrainingTest : public watson_test::WatsonFixture {
 protected:
  void SetUp() override {
    WatsonFixture::SetUp();
    // The copies go to "learning/" under the working directory.
    _oldDir = std::filesystem::current_path();
    std::filesystem::create_directory(_dir.file("learning"));
    std::filesystem::current_path(_dir.path());
  }
  void TearDown() override {
    std::filesystem::current_path(_oldDir);
    WatsonFixture::TearDown();
  }

  WatsonWebSocket& makeTrainingProvider(const std::string& customModel = "cm-1") {
    WatsonInitParams params;
    params.sCustomModel = customModel;
    return makeProvider(params, true);
  }

  std::string corpusName() const {
    return WatsonCorpusTrainer::corpusName(_clock.now(), static_cast<unsigned>(::getpid()));
  }

  // Runs until the request in flight is answered and the stand-in has
  // reported `nRequests` in all.
  bool answered(size_t nRequests) {
    return RunUntil(_ioc, [&] { return !_provider->trainingRequestInFlight() && _https->requests().size() == nRequests; });
  }

  std::filesystem::path _oldDir;
};

TEST_F(WatsonCorpusTrainingTest, CorpusNameHoldsTheLocalDateAndTheProcess) {
  using boost::posix_time::time_from_string;
  EXPECT_EQ(WatsonCorpusTrainer::corpusName(time_from_string("2026-12-15 09:00:00"), 4242), "corpus_261215_4242");
  EXPECT_EQ(WatsonCorpusTrainer::corpusName(time_from_string("2031-01-02 23:59:59.999"), 7), "corpus_310102_7");
}

TEST_F(WatsonCorpusTrainingTest, NoCustomModelMeansNoUploadAndNoFile) {
  startHttps(Routes(R"({"status": 201})", R"({"status": 200})"));
  WatsonWebSocket& provider = makeTrainingProvider("");
  EXPECT_FALSE(provider.addCorpus("Jane Doe"));
  _clock.advance(seconds(60));
  _ioc.poll();
  EXPECT_FALSE(provider.trainingRequestInFlight());
  EXPECT_TRUE(_https->requests().empty());
  EXPECT_TRUE(std::filesystem::is_empty(_dir.file("learning")));
}

TEST_F(WatsonCorpusTrainingTest, UploadThenTrainingRetriedWhileTheModelIsBusy) {
  startHttps(Routes(R"({"status": 201, "body": "{}"})",
                    R"({"status": 409, "body": "busy"}, {"status": 409, "body": "busy"}, {"status": 200, "body": "{}"})"));
  WatsonWebSocket& provider = makeTrainingProvider();
  const std::string corpus = "Jane Doe\nAcme Widgets & Co = 100%\n";
  ASSERT_TRUE(provider.addCorpus(corpus));
  ASSERT_TRUE(answered(1));

  const std::string basic = "Basic " + voro_test::Base64(std::string("apikey:") + kApiKey);
  const std::string name = corpusName();
  ASSERT_EQ(_https->requests().size(), 1u);
  const auto& upload = _https->requests()[0];
  EXPECT_EQ(upload.method, "POST");
  EXPECT_EQ(upload.path, std::string(kModelPath) + "/corpora/" + name + "?allow_overwrite=true");
  EXPECT_EQ(upload.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(upload.header("Authorization"), basic);
  EXPECT_EQ(upload.body, corpus) << "the corpus goes as it is, not encoded";
  EXPECT_EQ(voro_test::ReadFile(_dir.file("learning/" + name)), corpus);

  // Training comes 15 s after the upload, and again 15 s after each 409.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    _clock.advance(seconds(15) - milliseconds(1));
    EXPECT_FALSE(provider.trainingRequestInFlight());
    EXPECT_EQ(_https->requestsTo(std::string(kModelPath) + "/train").size(), static_cast<size_t>(attempt - 1));
    // The request goes at the mark; its answer may already be in by the
    // time advance() returns, so only the count after it is certain.
    _clock.advanceMillis(1);
    ASSERT_TRUE(answered(1 + static_cast<size_t>(attempt)));
    const auto trains = _https->requestsTo(std::string(kModelPath) + "/train");
    ASSERT_EQ(trains.size(), static_cast<size_t>(attempt));
    EXPECT_EQ(trains.back().method, "POST");
    EXPECT_EQ(trains.back().header("Authorization"), basic);
    EXPECT_EQ(trains.back().body, "");
    EXPECT_EQ(trains.back().header("Content-Length"), "0");
    EXPECT_EQ(trains.back().header("Content-Type"), "") << "nothing of the upload goes along";
  }
  // Accepted: nothing more.
  EXPECT_EQ(_clock.waitingTimers(), 0u);
  _clock.advance(seconds(120));
  _ioc.poll();
  EXPECT_FALSE(provider.trainingRequestInFlight());
  EXPECT_EQ(_https->requestsTo(std::string(kModelPath) + "/train").size(), 3u);

  stopCapture();
  EXPECT_NE(_stdout.find("Uploading to https://" + _https->hostAndPort() + kModelPath + "/corpora/" + name +
                         "?allow_overwrite=true\n"),
            std::string::npos);
  EXPECT_NE(_stdout.find("Uploaded the corpus successfully\n"), std::string::npos);
  EXPECT_NE(_stdout.find("Trained the model successfully\n"), std::string::npos);
  size_t conflicts = 0;
  for (size_t at = _stderr.find("Unable to train model: Conflict\n"); at != std::string::npos;
       at = _stderr.find("Unable to train model: Conflict\n", at + 1)) {
    ++conflicts;
  }
  EXPECT_EQ(conflicts, 2u);
}

TEST_F(WatsonCorpusTrainingTest, SecondUploadOfTheDayReplacesTheFirst) {
  startHttps(Routes(R"({"status": 201})", R"({"status": 200})"));
  WatsonWebSocket& provider = makeTrainingProvider();
  ASSERT_TRUE(provider.addCorpus("first"));
  // Asked for while the first is in flight: it waits its turn.
  ASSERT_TRUE(provider.addCorpus("second"));
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _https->requests().size() == 2 && !provider.trainingRequestInFlight(); }));
  const auto uploads = _https->requestsTo(std::string(kModelPath) + "/corpora/");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].path, uploads[1].path) << "one corpus name for the day";
  EXPECT_EQ(uploads[0].body, "first");
  EXPECT_EQ(uploads[1].body, "second");
  EXPECT_EQ(voro_test::ReadFile(_dir.file("learning/" + corpusName())), "second");

  // Two successful uploads, one training request: the second upload put the
  // wait back to 15 s.
  _clock.advance(seconds(15));
  ASSERT_TRUE(answered(3));
  _clock.advance(seconds(60));
  _ioc.poll();
  EXPECT_FALSE(provider.trainingRequestInFlight());
  EXPECT_EQ(_https->requestsTo(std::string(kModelPath) + "/train").size(), 1u);
  stopCapture();
  EXPECT_NE(_stdout.find("TRACE: train retry timer reset\n"), std::string::npos);
}

TEST_F(WatsonCorpusTrainingTest, FailedUploadTrainsNothingAndRecognitionGoesOn) {
  startHttps(Routes(R"({"status": 500, "body": "oops"})", R"({"status": 200})"));
  WatsonWebSocket& provider = makeTrainingProvider();
  ASSERT_TRUE(provider.addCorpus("Jane Doe"));
  ASSERT_TRUE(answered(1));
  _clock.advance(seconds(60));
  _ioc.poll();
  EXPECT_FALSE(provider.trainingRequestInFlight()) << "no training after a failed upload";
  EXPECT_EQ(_https->requests().size(), 1u);
  EXPECT_EQ(provider.customModelInUse(), "cm-1");
  EXPECT_TRUE(sent("AsrStatus").empty()) << "no status packet for a training failure";
  stopCapture();
  EXPECT_NE(_stderr.find("Unable to upload corpus: Internal Server Error\n"), std::string::npos);
}

TEST_F(WatsonCorpusTrainingTest, UploadGoesOutWhenTheLocalCopyCannotBeWritten) {
  startHttps(Routes(R"({"status": 201})", R"({"status": 200})"));
  std::filesystem::remove(_dir.file("learning"));
  WatsonWebSocket& provider = makeTrainingProvider();
  ASSERT_TRUE(provider.addCorpus("Jane Doe"));
  EXPECT_TRUE(answered(1));
}

}  // namespace
