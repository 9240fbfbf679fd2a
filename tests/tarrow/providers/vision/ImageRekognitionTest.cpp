// The image client against a loopback HTTPS stand-in of the service that
// answers in the service's documented shapes: signed requests (checked
// with botocore), avoid areas and learned phrases from the answers, the
// order of the finished calls, and failures, a hung request among them,
// which leave the still in "aws_err.jpg" in the working folder. Time-outs
// run on the hand-run clock.
#include "ImageRekognition.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "AsrHttpsDeadline.h"
#include "AwsTestSupport.h"
#include "FakeHttpsServer.h"
#include "ManualAsrClock.h"
#include "TestCertificates.h"
#include "TestSupport.h"

namespace {

using asr_test::RunUntil;
using boost::posix_time::ptime;
using boost::posix_time::seconds;

constexpr const char* kAccessKey = "AKIDVISIONEXAMPLE77";
constexpr const char* kSecretKey = "vision/Secret+Key=EXAMPLE-5c1a";
constexpr const char* kRegion = "eu-west-1";
constexpr const char* kTextTarget = "RekognitionService.DetectText";
constexpr const char* kFacesTarget = "RekognitionService.RecognizeCelebrities";
// The start of a JPEG file, and its Base64.
const std::string kImage("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11);
constexpr const char* kImageBase64 = "/9j/4AAQSkZJRgA=";
const std::string kOtherImage("\xff\xd8\xff\xdb", 4);
constexpr long kTimeoutMillis = 5000;

Json::Value Geometry(double top, double left, double height, double width) {
  Json::Value g;
  g["BoundingBox"]["Top"] = top;
  g["BoundingBox"]["Left"] = left;
  g["BoundingBox"]["Height"] = height;
  g["BoundingBox"]["Width"] = width;
  return g;
}

Json::Value TextDetection(const std::string& text, const std::string& type, double confidence, double top,
                          double left, double height, double width) {
  Json::Value d;
  d["DetectedText"] = text;
  d["Type"] = type;
  d["Id"] = 0;
  d["Confidence"] = confidence;
  d["Geometry"] = Geometry(top, left, height, width);
  d["Geometry"]["Polygon"] = Json::Value(Json::arrayValue);
  return d;
}

std::string Write(const Json::Value& v) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return Json::writeString(w, v);
}

// A DetectText answer: BREAKING and NEWS overlap, their WORD elements are
// skipped, the small line is too small to avoid; only lines above 95 per
// cent are learned.
std::string TextAnswer() {
  Json::Value a;
  a["TextDetections"].append(TextDetection("BREAKING", "LINE", 99.5, 0.10, 0.10, 0.05, 0.30));
  a["TextDetections"].append(TextDetection("NEWS", "LINE", 95.0, 0.14, 0.12, 0.05, 0.20));
  a["TextDetections"].append(TextDetection("BREAKING", "WORD", 99.5, 0.10, 0.10, 0.05, 0.30));
  a["TextDetections"].append(TextDetection("Acme Widgets", "LINE", 95.01, 0.60, 0.50, 0.0009, 1.0));
  a["TextDetections"].append(TextDetection("tiny", "LINE", 99.0, 0.90, 0.90, 0.0008, 1.0));
  a["TextModelVersion"] = "3.0";
  return Write(a);
}

Json::Value Celebrity(const std::string& name, double match, const Json::Value& geometry) {
  Json::Value c;
  c["Urls"] = Json::Value(Json::arrayValue);
  c["Name"] = name;
  c["Id"] = "1a2b";
  c["Face"] = geometry;
  c["Face"]["Confidence"] = 99.9;
  c["MatchConfidence"] = match;
  c["KnownGender"]["Type"] = "Female";
  return c;
}

// A RecognizeCelebrities answer: two named faces (one matched above 80 per
// cent) and an unknown one of exactly the smallest area, plus one smaller.
std::string FacesAnswer() {
  Json::Value a;
  a["CelebrityFaces"].append(Celebrity("Jane Doe", 81.0, Geometry(0.20, 0.40, 0.40, 0.20)));
  a["CelebrityFaces"].append(Celebrity("John Roe", 80.0, Geometry(0.10, 0.10, 0.20, 0.10)));
  Json::Value unknown = Geometry(0.5, 0.5, 6.4e-5, 1.0);
  unknown["Confidence"] = 99.0;
  a["UnrecognizedFaces"].append(unknown);
  a["UnrecognizedFaces"].append(Geometry(0.7, 0.7, 6.3e-5, 1.0));
  a["OrientationCorrection"] = "ROTATE_0";
  return Write(a);
}

Json::Value Ok(const std::string& body) {
  Json::Value a;
  a["status"] = 200;
  a["body"] = body;
  a["headers"].append(Json::Value(Json::arrayValue));
  a["headers"][0].append("Content-Type");
  a["headers"][0].append("application/x-amz-json-1.1");
  return a;
}

Json::Value Denied() {
  Json::Value a;
  a["status"] = 400;
  a["body"] = R"({"__type": "AccessDeniedException", "Message": "denied"})";
  return a;
}

Json::Value Refused(int status, const std::string& body) {
  Json::Value a;
  a["status"] = status;
  a["body"] = body;
  return a;
}

Json::Value Hang() {
  Json::Value a;
  a["hang"] = true;
  return a;
}

Json::Value Held(Json::Value answer, const std::string& name) {
  answer["hold"] = name;
  return answer;
}

// The stand-in's script: one route per operation, told apart by the
// operation header (both go to "/").
std::string Script(const std::vector<Json::Value>& textAnswers, const std::vector<Json::Value>& faceAnswers) {
  Json::Value s;
  auto route = [&](const char* target, const std::vector<Json::Value>& answers) {
    Json::Value r;
    r["prefix"] = "/";
    r["header"].append("X-Amz-Target");
    r["header"].append(target);
    r["answers"] = Json::Value(Json::arrayValue);
    for (const auto& a : answers) r["answers"].append(a);
    s["routes"].append(r);
  };
  route(kTextTarget, textAnswers);
  route(kFacesTarget, faceAnswers);
  s["default"]["status"] = 404;
  s["default"]["body"] = "";
  return Write(s);
}

std::time_t FromAmzDate(const std::string& amzDate) {
  std::tm tm{};
  if (strptime(amzDate.c_str(), "%Y%m%dT%H%M%SZ", &tm) == nullptr) return 0;
  return timegm(&tm);
}

class ImageRekognitionTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_certs.ok());
    _oldDir = std::filesystem::current_path();
    std::filesystem::current_path(_dir.path());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    _bCapturing = true;
  }

  void TearDown() override {
    stopCapture();
    for (const std::string secret : {kSecretKey, "vision/Secret", kAccessKey}) {
      EXPECT_EQ(_stdout.find(secret), std::string::npos) << "a key on standard output";
      EXPECT_EQ(_stderr.find(secret), std::string::npos) << "a key on standard error";
    }
    _vision.reset();
    _ioc.restart();
    _ioc.poll();
    _https.reset();
    std::filesystem::current_path(_oldDir);
  }

  void stopCapture() {
    if (!_bCapturing) return;
    _bCapturing = false;
    _stdout = testing::internal::GetCapturedStdout();
    _stderr = testing::internal::GetCapturedStderr();
    std::fputs(_stdout.c_str(), stdout);
    std::fputs(_stderr.c_str(), stderr);
  }

  ImageRekognition& start(const std::string& script, const std::string& sessionToken = "") {
    _https.emplace(_ioc, _certs.serverTls(), script);
    ImageRekognitionSettings settings;
    settings.sHost = _https->hostAndPort();
    settings.sRegion = kRegion;
    settings.credentials = {kAccessKey, kSecretKey, sessionToken};
    settings.timeout = std::chrono::milliseconds(kTimeoutMillis);
    settings.sTrustedCAFile = _certs.caFile();
    settings.deadline = asrClockDeadline();
    settings.utcClock = [this] { return _utcNow; };
    _vision.emplace(_ioc, std::move(settings));
    _vision->set_image_finished_function([this](int result) { _finished.push_back(result); });
    return *_vision;
  }

  // Loads a still and asks for both analyses, as the engine does.
  void analyse(const std::string& image = kImage) {
    ASSERT_TRUE(_vision->loadImage(image.data(), image.size()));
    EXPECT_TRUE(_vision->requestDetectText());
    EXPECT_TRUE(_vision->requestRecognizeCelebrities());
    EXPECT_TRUE(_vision->isWaitingForResponse());
  }

  bool settled() {
    return RunUntil(_ioc, [&] { return _vision->postsOutstanding() == 0; });
  }

  std::string errorImage() const {
    const std::string path = _dir.file("aws_err.jpg");
    return std::filesystem::exists(path) ? voro_test::ReadFile(path) : std::string("(none)");
  }

  boost::asio::io_context _ioc;
  asr_test::ManualAsrClock _clock;
  voro_test::TempDir _dir;
  asr_test::TestCertificates _certs{_dir.path()};
  std::filesystem::path _oldDir;
  std::optional<http_test::FakeHttpsServer> _https;
  std::optional<ImageRekognition> _vision;
  std::vector<int> _finished;
  ptime _utcNow = boost::posix_time::time_from_string("2026-12-15 09:00:00.000");
  bool _bCapturing = false;
  std::string _stdout;
  std::string _stderr;
};

// Long-lived keys, and temporary ones with their session token.
class ImageRekognitionSigningTest : public ImageRekognitionTest, public testing::WithParamInterface<std::string> {};

INSTANTIATE_TEST_SUITE_P(Credentials, ImageRekognitionSigningTest,
                         testing::Values(std::string(), std::string("IQoJb3JpZ2luX2VjEXAMPLE//session+token==")),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param.empty() ? std::string("KeyPair") : std::string("WithSessionToken");
                         });

TEST_P(ImageRekognitionSigningTest, PostsAreSignedAsBotocoreSignsThem) {
  const std::string token = GetParam();
  start(Script({Ok(TextAnswer())}, {Ok(FacesAnswer())}), token);
  analyse();
  ASSERT_TRUE(settled());
  EXPECT_EQ(_finished, std::vector<int>{0});
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _https->requests().size() == 2; }));

  std::vector<std::string> targets;
  for (const auto& r : _https->requests()) {
    SCOPED_TRACE(r.header("X-Amz-Target"));
    targets.push_back(r.header("X-Amz-Target"));
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/");
    EXPECT_EQ(r.version, "HTTP/1.0");
    EXPECT_EQ(r.header("Host"), _https->hostAndPort());
    EXPECT_EQ(r.header("Accept"), "*/*");
    EXPECT_EQ(r.header("Content-Type"), "application/x-amz-json-1.1");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_EQ(r.body, std::string(R"({"Image": {"Bytes": ")") + kImageBase64 + "\"}}");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));

    Json::Value req;
    req["mode"] = "header";
    req["time"] = static_cast<Json::Int64>(FromAmzDate(r.header("X-Amz-Date")));
    req["access"] = kAccessKey;
    req["secret"] = kSecretKey;
    req["token"] = token;
    req["region"] = kRegion;
    req["host"] = _https->hostAndPort();
    req["target"] = r.header("X-Amz-Target");
    req["body"] = r.body;
    const Json::Value botocore = aws_test::RunBotocoreSigner(req);
    EXPECT_EQ(botocore["amz_date"].asString(), r.header("X-Amz-Date"));
    EXPECT_EQ(r.header("X-Amz-Security-Token"), token);
    EXPECT_EQ(botocore["security_token"].asString(), token);
    EXPECT_EQ(r.header("Authorization"), botocore["authorization"].asString());
    EXPECT_NE(r.header("Authorization").find(std::string("Credential=") + kAccessKey + "/"), std::string::npos);
  }
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{kTextTarget, kFacesTarget}));
}

TEST_F(ImageRekognitionTest, AnswersBecomeAvoidAreasAndLearnedPhrases) {
  start(Script({Ok(TextAnswer())}, {Ok(FacesAnswer())}));
  analyse();
  ASSERT_TRUE(settled());
  ASSERT_EQ(_finished, std::vector<int>{0});

  // Twice: the face shrink works on copies, so asking again changes nothing.
  for (int ask = 0; ask < 2; ++ask) {
    SCOPED_TRACE(ask);
    const std::vector<BoundingBox> areas = _vision->getCaptionAvoidAreas();
    ASSERT_EQ(areas.size(), 5u);
    // The line of exactly the smallest area, then the merged headline
    // (merged boxes go last).
    EXPECT_EQ(areas[0].text, "Acme Widgets");
    EXPECT_EQ(areas[1].text, "BREAKING NEWS");
    EXPECT_NEAR(areas[1].top, 0.10, 1e-12);
    EXPECT_NEAR(areas[1].height, 0.09, 1e-12);
    EXPECT_NEAR(areas[1].left, 0.10, 1e-12);
    EXPECT_NEAR(areas[1].width, 0.30, 1e-12);
    // The faces, each shrunk to its central half.
    EXPECT_EQ(areas[2].text, "Jane Doe");
    EXPECT_NEAR(areas[2].top, 0.30, 1e-12);
    EXPECT_NEAR(areas[2].height, 0.20, 1e-12);
    EXPECT_NEAR(areas[2].left, 0.45, 1e-12);
    EXPECT_NEAR(areas[2].width, 0.10, 1e-12);
    EXPECT_EQ(areas[3].text, "John Roe");
    EXPECT_EQ(areas[4].text, "");
    EXPECT_NEAR(areas[4].height, 3.2e-5, 1e-15);
  }
  // Learned: above 95 (text, whatever its size) and above 80 (names), on
  // the service's percent scale.
  EXPECT_EQ(_vision->getNumPhrasesLearned(), 4u);
  EXPECT_EQ(_vision->getLearnedPhrasesFormatted(), "Acme Widgets\r\nBREAKING\r\nJane Doe\r\ntiny\r\n");
  stopCapture();
  EXPECT_NE(_stdout.find("combining 2 text avoid areas and 3 face avoid areas (1 small faces and 1 small text boxes "
                         "ignored)"),
            std::string::npos);
}

TEST_F(ImageRekognitionTest, LearnedPhrasesAreSeenAgainAndExpire) {
  start(Script({Ok(TextAnswer())}, {Ok(FacesAnswer())}));
  analyse();
  ASSERT_TRUE(settled());
  const ptime firstSeen = _utcNow;

  _utcNow += seconds(60);
  analyse();
  ASSERT_TRUE(settled());
  ASSERT_EQ(_finished, (std::vector<int>{0, 0}));
  const LearningUnit* jane = _vision->phrasesLearned().find("Jane Doe");
  ASSERT_NE(jane, nullptr);
  EXPECT_EQ(jane->getNumDetections(), 2u);
  EXPECT_EQ(jane->getFirstDetection(), firstSeen);
  EXPECT_EQ(jane->getMostRecentDetection(), _utcNow);

  _utcNow += seconds(86400);
  _vision->clearPhrasesOlderThan(86400);
  EXPECT_EQ(_vision->getNumPhrasesLearned(), 4u) << "last seen exactly a day ago";
  _utcNow += seconds(1);
  _vision->clearPhrasesOlderThan(86400);
  EXPECT_EQ(_vision->getNumPhrasesLearned(), 0u);
  EXPECT_EQ(_vision->getLearnedPhrasesFormatted(), "");
}

// The finished handler by the order in which the answers come: it reports
// 0 once no request is left after a usable answer, -1 for every failure.
struct OrderCase {
  const char* name;
  Json::Value textAnswer;
  Json::Value facesAnswer;
  const char* firstReleased;  // held answers, released in this order
  const char* secondReleased;
  std::vector<int> expected;
  bool errorImageWritten;
};

TEST_F(ImageRekognitionTest, FinishedCallsFollowTheOrderOfTheAnswers) {
  // One server for all cases: each case's answers are held under names of
  // its own and come up in turn.
  const OrderCase cases[] = {
      {"both usable", Held(Ok(TextAnswer()), "text1"), Held(Ok(FacesAnswer()), "faces1"), "text1", "faces1", {0},
       false},
      {"text fails first, then faces", Held(Denied(), "text2"), Held(Ok(FacesAnswer()), "faces2"), "text2", "faces2",
       {-1, 0}, true},
      {"faces first, then text fails", Held(Denied(), "text3"), Held(Ok(FacesAnswer()), "faces3"), "faces3", "text3",
       {-1}, true},
      {"both fail", Held(Denied(), "text4"), Held(Denied(), "faces4"), "text4", "faces4", {-1, -1}, true},
      {"text not JSON", Held(Ok("<html>busy</html>"), "text5"), Held(Ok(FacesAnswer()), "faces5"), "text5", "faces5",
       {-1, 0}, false},
  };
  std::vector<Json::Value> textAnswers;
  std::vector<Json::Value> faceAnswers;
  for (const OrderCase& c : cases) {
    textAnswers.push_back(c.textAnswer);
    faceAnswers.push_back(c.facesAnswer);
  }
  start(Script(textAnswers, faceAnswers));
  size_t nRequests = 0;
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(_dir.file("aws_err.jpg"));
    _finished.clear();
    analyse();
    nRequests += 2;
    ASSERT_TRUE(RunUntil(_ioc, [&] { return _https->requests().size() == nRequests; }));
    _https->release(c.firstReleased);
    ASSERT_TRUE(RunUntil(_ioc, [&] { return _vision->postsOutstanding() == 1; }));
    _https->release(c.secondReleased);
    ASSERT_TRUE(settled());
    EXPECT_EQ(_finished, c.expected);
    EXPECT_EQ(errorImage(), c.errorImageWritten ? kImage : "(none)");
  }
}

TEST_F(ImageRekognitionTest, FailuresLeaveTheAreasAndPhrasesAsTheyWere) {
  start(Script({Ok(TextAnswer()), Denied()}, {Ok(FacesAnswer()), Denied()}));
  analyse();
  ASSERT_TRUE(settled());
  const size_t nAreas = _vision->getCaptionAvoidAreas().size();
  analyse(kOtherImage);
  ASSERT_TRUE(settled());
  EXPECT_EQ(_finished, (std::vector<int>{0, -1, -1}));
  EXPECT_EQ(_vision->getCaptionAvoidAreas().size(), nAreas);
  EXPECT_EQ(_vision->getNumPhrasesLearned(), 4u);
  EXPECT_EQ(errorImage(), kOtherImage);
  stopCapture();
  EXPECT_NE(_stderr.find("Unable to open Rekognition URL: 400 Bad Request\nWriting out image data posted for "
                         "examination\n"),
            std::string::npos);
}

TEST_F(ImageRekognitionTest, ErrorAnswersAreLoggedWithTheServiceTypeAndMessageOnceWhileTheyLast) {
  const Json::Value badKey = Refused(400, R"({"__type": "UnrecognizedClientException", "message": "The security )"
                                          R"(token included in the request is invalid."})");
  const Json::Value throttled =
      Refused(400, R"({"__type": "com.amazonaws.rekognition#ThrottlingException", "Message": "Rate exceeded"})");
  const Json::Value forbidden = Refused(403, "<html>\x01no</html>");
  start(Script({badKey, badKey, throttled, forbidden, Ok(TextAnswer())},
               {badKey, badKey, Ok(FacesAnswer()), forbidden, Ok(FacesAnswer())}));
  struct Step {
    const char* name;
    std::vector<int> finished;
    size_t refusalsInARow;
  };
  const Step steps[] = {
      {"a refused key pair", {-1, -1}, 1},
      {"refused again", {-1, -1}, 2},
      {"throttled, and a usable answer", {-1, 0}, 0},
      {"forbidden", {-1, -1}, 1},
      {"both usable", {0}, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    _finished.clear();
    analyse();
    ASSERT_TRUE(settled());
    // The two answers race: a usable one that comes last also reports the
    // analysis finished (0), one that comes first leaves the failure alone.
    if (step.finished == std::vector<int>{-1, 0} && _finished == std::vector<int>{-1}) _finished.push_back(0);
    EXPECT_EQ(_finished, step.finished);
    EXPECT_EQ(_vision->credentialRefusalsInARow(), step.refusalsInARow);
  }
  stopCapture();
  const std::string invalid = ": UnrecognizedClientException: The security token included in the request is invalid.\n";
  for (const auto& [line, count] : std::vector<std::pair<std::string, int>>{
           {"Tulo Vision: the image service refused DetectText (HTTP 400)" + invalid, 1},
           {"Tulo Vision: the image service refused RecognizeCelebrities (HTTP 400)" + invalid, 1},
           {"Tulo Vision: the image service refused DetectText (HTTP 400): ThrottlingException: Rate exceeded\n", 1},
           {"Tulo Vision: the image service refused DetectText (HTTP 403): no error type\n", 1},
           {"Tulo Vision: the image service refused RecognizeCelebrities (HTTP 403): no error type\n", 1},
           {"Tulo Vision: the image service answers again\n", 2},
       }) {
    size_t n = 0;
    for (size_t at = _stdout.find(line); at != std::string::npos; at = _stdout.find(line, at + 1)) ++n;
    EXPECT_EQ(n, static_cast<size_t>(count)) << line << "\n" << _stdout;
  }
}

TEST_F(ImageRekognitionTest, TheServiceErrorIsReadPrintableAndBounded) {
  const std::string kLongMessage = R"({"message": ")" + std::string(210, 'x') + R"("})";
  struct Case {
    const char* body;
    const char* type;
    std::string message;
  };
  const Case cases[] = {
      {R"({"__type": "InvalidImageFormatException", "Message": "Request has invalid image format"})",
       "InvalidImageFormatException", "Request has invalid image format"},
      {R"({"__type": "a.b#ProvisionedThroughputExceededException", "message": "slow down"})",
       "ProvisionedThroughputExceededException", "slow down"},
      {R"({"__type": "Bad\nType\u00e9", "message": 7})", "Bad?Type??", ""},
      {"not json", "", ""},
      {"[]", "", ""},
      {kLongMessage.c_str(), "", std::string(200, 'x') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const ImageRekognition::ServiceError error = ImageRekognition::serviceErrorOf(c.body);
    EXPECT_EQ(error.type, c.type);
    EXPECT_EQ(error.message, c.message);
  }
}

TEST_F(ImageRekognitionTest, AHungRequestTimesOut) {
  start(Script({Hang()}, {Ok(FacesAnswer())}));
  analyse();
  ASSERT_TRUE(RunUntil(_ioc, [&] { return _https->hanging() == 1 && _vision->postsOutstanding() == 1; }));
  // Another still is refused while the request hangs; the old one stays.
  EXPECT_FALSE(_vision->loadImage(kOtherImage.data(), kOtherImage.size()));
  EXPECT_TRUE(_finished.empty());

  _clock.advanceMillis(kTimeoutMillis - 1);
  EXPECT_EQ(_vision->postsOutstanding(), 1u);
  _clock.advanceMillis(1);
  ASSERT_TRUE(settled());
  EXPECT_EQ(_finished, std::vector<int>{-1});
  EXPECT_EQ(errorImage(), kImage);
  stopCapture();
  EXPECT_NE(_stderr.find("Unable to open Rekognition URL: timed out\n"), std::string::npos);
  EXPECT_NE(_stdout.find("Warning: there are Rekognition posts outstanding with previously loaded image data\n"),
            std::string::npos);

  // Vision goes on with the next still.
  EXPECT_TRUE(_vision->loadImage(kOtherImage.data(), kOtherImage.size()));
}

TEST_F(ImageRekognitionTest, AnswersOfAnUnexpectedShapeAreUsedAsFarAsTheyGo) {
  start(Script({}, {}));
  struct ShapeCase {
    const char* target;
    const char* body;
    size_t nText;
    size_t nFaces;
  };
  const ShapeCase cases[] = {
      // The second line's confidence is text: reading stops there.
      {kTextTarget,
       R"({"TextDetections": [{"Type": "LINE", "DetectedText": "ONE", "Confidence": 99, "Geometry": {"BoundingBox":
           {"Top": 0.1, "Left": 0.1, "Height": 0.1, "Width": 0.1}}}, {"Type": "LINE", "Confidence": "high"}]})",
       1, 0},
      {kTextTarget, R"({"TextDetections": "none"})", 0, 0},
      {kTextTarget, R"([1, 2, 3])", 0, 0},
      // A line without a box is a zero box, too small to avoid; missing
      // confidence is 0 and never learned.
      {kTextTarget, R"({"TextDetections": [{"Type": "LINE", "DetectedText": "BOXLESS"}]})", 0, 0},
      {kFacesTarget, R"(/* comments are allowed */ {"CelebrityFaces": [{"Name": ["x"]}],
           "UnrecognizedFaces": [{"BoundingBox": {"Top": 0.5, "Left": 0.5, "Height": 0.2, "Width": 0.2}}]})", 0, 0},
      {kFacesTarget, R"({"UnrecognizedFaces": [{"BoundingBox": {"Top": 0.5, "Left": 0.5, "Height": 0.2,
           "Width": 0.2}}, 7]})", 0, 1},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_TRUE(_vision->processAnswerBody(c.target, c.body));
    size_t nText = 0;
    size_t nFaces = 0;
    for (const auto& box : _vision->getCaptionAvoidAreas()) (box.text.empty() ? nFaces : nText) += 1;
    EXPECT_EQ(nText, c.nText);
    EXPECT_EQ(nFaces, c.nFaces);
  }
  EXPECT_EQ(_vision->getLearnedPhrasesFormatted(), "ONE\r\n");
  EXPECT_FALSE(_vision->processAnswerBody(kTextTarget, "not json"));
}

}  // namespace
