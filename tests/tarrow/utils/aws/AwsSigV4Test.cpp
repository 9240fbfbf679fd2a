#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "AwsCrypto.h"
#include "AwsSigV4.h"
#include "AwsTestSupport.h"
#include "TestDirs.h"

namespace {

using AwsSigV4::Credentials;
using AwsSigV4::StreamingUrlRequest;

// The example credentials of AWS's documentation and test suite.
const Credentials kExample{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
constexpr std::time_t k20150830T123600Z = 1440938160;
constexpr std::time_t kLastSecondOf20150830 = 1440979199;

const std::string kBotocoreFixtures = "tests/fixtures/vendor-sdk/botocore/";

Json::Value readJsonFile(const std::string& path) {
  std::ifstream in(path);
  Json::Value out;
  Json::CharReaderBuilder reader;
  std::string errors;
  if (!in || !Json::parseFromStream(reader, in, &out, &errors)) return Json::Value();
  return out;
}

size_t count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at; (at = text.find(sep, from)) != std::string::npos; from = at + 1) {
    out.push_back(text.substr(from, at - from));
  }
  out.push_back(text.substr(from));
  return out;
}

struct SplitUrl {
  std::string base;  // scheme, host, port, path
  std::vector<std::string> pairs;
};

SplitUrl splitUrl(const std::string& url) {
  const size_t q = url.find('?');
  if (q == std::string::npos) return {url, {}};
  return {url.substr(0, q), split(url.substr(q + 1), '&')};
}

TEST(AwsSigV4Test, SigningKeyMatchesAwsDerivationExample) {
  // AWS General Reference, "Examples of how to derive a signing key".
  EXPECT_EQ(hex_digest(AwsSigV4::getSignatureKey(kExample.sSecretKey, "20120215", "us-east-1", "iam")),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
  // Its intermediate keys, by the same HMAC chain.
  const std::string kDate = openssl_hmac_sign("AWS4" + kExample.sSecretKey, "20120215");
  EXPECT_EQ(hex_digest(kDate), "969fbb94feb542b71ede6f87fe4d5fa29c789342b0f407474670f0c2489e0a0d");
  EXPECT_EQ(hex_digest(openssl_hmac_sign(kDate, "us-east-1")),
            "69daa0209cd9c5ff5c8ced464a696fd4252e981430b10e3d3fd8e2f197d7a70c");
}

TEST(AwsSigV4Test, TestSuiteGetVanillaGivesItsPublishedSignature) {
  const AwsSigV4::RequestTime t = AwsSigV4::formatRequestTime(k20150830T123600Z);
  ASSERT_EQ(t.amz_time, "20150830T123600Z");
  ASSERT_EQ(t.date_only, "20150830");
  const std::string creq = AwsSigV4::canonicalRequest(
      "GET", "/", "", "host:example.amazonaws.com\nx-amz-date:20150830T123600Z\n", "host;x-amz-date",
      openssl_sha256_hash(""));
  EXPECT_EQ(creq,
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string scope = AwsSigV4::credentialScope(t.date_only, "us-east-1", "service");
  const std::string sts = AwsSigV4::stringToSign(t.amz_time, scope, creq);
  EXPECT_EQ(sts,
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
  const std::string key = AwsSigV4::getSignatureKey(kExample.sSecretKey, t.date_only, "us-east-1", "service");
  EXPECT_EQ(AwsSigV4::signature(key, sts), "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

struct UrlCase {
  const char* name;
  Credentials credentials;
  StreamingUrlRequest request;
  std::time_t now;
};

std::vector<UrlCase> urlCases() {
  return {
      {"plain", kExample, {"us-east-1", "transcribestreaming.us-east-1.amazonaws.com", 8443, "en-US", ""},
       k20150830T123600Z},
      {"vocabulary", kExample,
       {"us-east-1", "transcribestreaming.us-east-1.amazonaws.com", 8443, "en-US", "news-names"},
       k20150830T123600Z},
      {"other region, language and port", {"AKIAOTHER", "an0ther/Secret+Key", ""},
       {"eu-west-2", "transcribestreaming.eu-west-2.amazonaws.com", 443, "es-US", ""}, 1700000000},
      {"last second of a day", kExample, {"us-west-2", "localhost", 8443, "en-GB", "v"}, kLastSecondOf20150830},
      {"own port", kExample, {"us-east-1", "127.0.0.1", 9443, "en-US", ""}, k20150830T123600Z},
      // Temporary credentials: the token's "/", "+" and "=" are encoded.
      {"session token", {"ASIAEXAMPLE", "tmp/Secret+Key", "FQoGZXIvYXdzEJr//////////wEaDM+token=="},
       {"eu-west-1", "transcribestreaming.eu-west-1.amazonaws.com", 8443, "en-GB", "names"}, 1700000000},
  };
}

TEST(AwsSigV4Test, StreamingUrlMatchesBotocoreQueryAuth) {
  for (const auto& c : urlCases()) {
    SCOPED_TRACE(c.name);
    const auto ours = AwsSigV4::presignStreamingUrl(c.credentials, c.request, c.now);
    Json::Value req;
    req["mode"] = "query";
    req["time"] = Json::Int64(c.now);
    req["access"] = c.credentials.sAccessKeyID;
    req["secret"] = c.credentials.sSecretKey;
    req["token"] = c.credentials.sSessionToken;
    req["region"] = c.request.sRegion;
    req["host"] = c.request.sHost;
    req["port"] = c.request.nPort;
    req["language"] = c.request.sLanguageCode;
    req["vocabulary"] = c.request.sVocabulary;
    const Json::Value theirs = aws_test::RunBotocoreSigner(req);
    ASSERT_TRUE(theirs.isObject());
    // botocore puts the stream parameters first; the canonical query, and so
    // the signature, does not depend on the order in the URL.
    SplitUrl a = splitUrl(ours.url);
    SplitUrl b = splitUrl(theirs["url"].asString());
    EXPECT_EQ(a.base, b.base);
    EXPECT_EQ(a.pairs.back(), b.pairs.back());  // X-Amz-Signature, last in both
    EXPECT_EQ(a.pairs.back().rfind("X-Amz-Signature=", 0), 0u);
    std::sort(a.pairs.begin(), a.pairs.end());
    std::sort(b.pairs.begin(), b.pairs.end());
    EXPECT_EQ(a.pairs, b.pairs);
    // Ours is already in canonical order.
    const SplitUrl again = splitUrl(ours.url);
    std::vector<std::string> unsignedPairs(again.pairs.begin(), again.pairs.end() - 1);
    EXPECT_TRUE(std::is_sorted(unsignedPairs.begin(), unsignedPairs.end()));
  }
}

TEST(AwsSigV4Test, SessionTokenIsSignedInTheCanonicalQuery) {
  const Credentials temporary{"ASIAEXAMPLE", kExample.sSecretKey, "tok/en+x="};
  const auto url = AwsSigV4::presignStreamingUrl(temporary, urlCases()[0].request, k20150830T123600Z);
  const std::string query = split(url.canonicalRequest, '\n')[2];
  EXPECT_NE(query.find("&X-Amz-Expires=300&X-Amz-Security-Token=tok%2Fen%2Bx%3D&X-Amz-SignedHeaders=host&"),
            std::string::npos)
      << query;
  const auto without = AwsSigV4::presignStreamingUrl({"ASIAEXAMPLE", kExample.sSecretKey, ""},
                                                     urlCases()[0].request, k20150830T123600Z);
  EXPECT_EQ(without.url.find("X-Amz-Security-Token"), std::string::npos);
  EXPECT_NE(splitUrl(url.url).pairs.back(), splitUrl(without.url).pairs.back());
  // botocore finds the token in the URL and signs it the same.
  Json::Value req;
  req["mode"] = "verify-url";
  req["url"] = url.url;
  req["secret"] = kExample.sSecretKey;
  req["region"] = "us-east-1";
  EXPECT_TRUE(aws_test::RunBotocoreSigner(req)["ok"].asBool());
}

TEST(AwsSigV4Test, StreamingUrlKeepsThePortInTheSignedHost) {
  const auto url = AwsSigV4::presignStreamingUrl(kExample, {"us-east-1", "example.com", 8443, "en-US", ""},
                                                 k20150830T123600Z);
  EXPECT_EQ(url.url.rfind("https://example.com:8443/stream-transcription-websocket?", 0), 0u);
  EXPECT_NE(url.canonicalRequest.find("\nhost:example.com:8443\n"), std::string::npos);
  // The standard port is what the WebSocket client leaves out of its Host
  // header, so it is left out of the signed host too.
  const auto standard = AwsSigV4::presignStreamingUrl(kExample, {"us-east-1", "example.com", 443, "en-US", ""},
                                                      k20150830T123600Z);
  EXPECT_EQ(standard.url.rfind("https://example.com/stream-transcription-websocket?", 0), 0u);
  EXPECT_NE(standard.canonicalRequest.find("\nhost:example.com\n"), std::string::npos);
  EXPECT_NE(splitUrl(url.url).pairs.back(), splitUrl(standard.url).pairs.back());
}

TEST(AwsSigV4Test, StreamingCanonicalRequestHasSevenLines) {
  const auto url = AwsSigV4::presignStreamingUrl(kExample, urlCases()[0].request, k20150830T123600Z);
  const auto lines = split(url.canonicalRequest, '\n');
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "GET");
  EXPECT_EQ(lines[1], "/stream-transcription-websocket");
  EXPECT_EQ(lines[2],
            "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIDEXAMPLE%2F20150830%2Fus-east-1%2Ftranscribe%2F"
            "aws4_request&X-Amz-Date=20150830T123600Z&X-Amz-Expires=300&X-Amz-SignedHeaders=host&language-code="
            "en-US&media-encoding=pcm&sample-rate=16000");
  EXPECT_EQ(lines[3], "host:transcribestreaming.us-east-1.amazonaws.com:8443");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "host");
  EXPECT_EQ(lines[6], openssl_sha256_hash(""));
}

TEST(AwsSigV4Test, StreamingQueryEndsWithTheStreamParameters) {
  const auto plain = AwsSigV4::presignStreamingUrl(kExample, urlCases()[0].request, k20150830T123600Z);
  const auto withVocabulary = AwsSigV4::presignStreamingUrl(kExample, urlCases()[1].request, k20150830T123600Z);
  const std::string plainQuery = split(plain.canonicalRequest, '\n')[2];
  const std::string vocabularyQuery = split(withVocabulary.canonicalRequest, '\n')[2];
  EXPECT_EQ(plainQuery.substr(plainQuery.size() - 5), "16000");
  const std::string tail = "&sample-rate=16000&vocabulary-name=news-names";
  EXPECT_EQ(vocabularyQuery.substr(vocabularyQuery.size() - tail.size()), tail);
  EXPECT_EQ(vocabularyQuery.find("X-Amz-Signature"), std::string::npos);
  EXPECT_NE(withVocabulary.url.find(tail + "&X-Amz-Signature="), std::string::npos);
}

TEST(AwsSigV4Test, CredentialSeparatorsAreEncodedInTheUrlOnly) {
  const auto url = AwsSigV4::presignStreamingUrl(kExample, urlCases()[0].request, k20150830T123600Z);
  std::string credential;
  for (const auto& pair : splitUrl(url.url).pairs) {
    if (pair.rfind("X-Amz-Credential=", 0) == 0) credential = pair.substr(17);
  }
  EXPECT_EQ(count(credential, "%2F"), 4u);
  EXPECT_EQ(count(credential, "/"), 0u);
  const auto post = AwsSigV4::signJsonPost(kExample, "us-east-1", "rekognition.us-east-1.amazonaws.com",
                                           AwsSigV4::kRekognitionService, "RekognitionService.DetectText", "{}",
                                           k20150830T123600Z);
  const size_t from = post.authorization.find("Credential=");
  ASSERT_NE(from, std::string::npos);
  const std::string postCredential = post.authorization.substr(from, post.authorization.find(',') - from);
  EXPECT_EQ(count(postCredential, "/"), 4u);
  EXPECT_EQ(count(postCredential, "%2F"), 0u);
}

TEST(AwsSigV4Test, OneClockReadingNamesOneDay) {
  const AwsSigV4::RequestTime t = AwsSigV4::formatRequestTime(kLastSecondOf20150830);
  EXPECT_EQ(t.amz_time, "20150830T235959Z");
  EXPECT_EQ(t.date_only, "20150830");
  const auto url = AwsSigV4::presignStreamingUrl(kExample, urlCases()[0].request, kLastSecondOf20150830);
  EXPECT_NE(url.url.find("X-Amz-Credential=AKIDEXAMPLE%2F20150830%2F"), std::string::npos);
  EXPECT_NE(url.url.find("X-Amz-Date=20150830T235959Z"), std::string::npos);
  const auto next = AwsSigV4::formatRequestTime(kLastSecondOf20150830 + 1);
  EXPECT_EQ(next.amz_time, "20150831T000000Z");
  EXPECT_EQ(next.date_only, "20150831");
}

struct PostCase {
  const char* name;
  Credentials credentials;
  const char* region;
  const char* host;
  const char* target;
  std::string body;
  std::time_t now;
};

TEST(AwsSigV4Test, JsonPostMatchesBotocoreHeaderAuth) {
  const PostCase kCases[] = {
      {"text detection", kExample, "us-east-1", "rekognition.us-east-1.amazonaws.com",
       "RekognitionService.DetectText", R"({"Image":{"Bytes":"/9j/4AAQ"}})", k20150830T123600Z},
      {"celebrities, other region", {"AKIAOTHER", "an0ther/Secret+Key", ""}, "eu-west-1",
       "rekognition.eu-west-1.amazonaws.com", "RekognitionService.RecognizeCelebrities",
       R"({"Image":{"Bytes":"AAAA"}})", 1700000000},
      {"empty body at day's end", kExample, "us-east-1", "localhost", "RekognitionService.DetectText", "",
       kLastSecondOf20150830},
      {"temporary credentials", {"ASIATEMPORARY", "temp/Secret+Key", "FwoGZXIvYXdzEXAMPLE//token+/=="},
       "eu-west-2", "rekognition.eu-west-2.amazonaws.com", "RekognitionService.DetectText",
       R"({"Image":{"Bytes":"/9j/4AAQ"}})", 1700000000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto ours = AwsSigV4::signJsonPost(c.credentials, c.region, c.host, AwsSigV4::kRekognitionService,
                                             c.target, c.body, c.now);
    Json::Value req;
    req["mode"] = "header";
    req["time"] = Json::Int64(c.now);
    req["access"] = c.credentials.sAccessKeyID;
    req["secret"] = c.credentials.sSecretKey;
    req["token"] = c.credentials.sSessionToken;
    req["region"] = c.region;
    req["host"] = c.host;
    req["target"] = c.target;
    req["body"] = c.body;
    const Json::Value theirs = aws_test::RunBotocoreSigner(req);
    ASSERT_TRUE(theirs.isObject());
    EXPECT_EQ(ours.authorization, theirs["authorization"].asString());
    EXPECT_EQ(ours.amz_time, theirs["amz_date"].asString());
    EXPECT_EQ(ours.securityToken, theirs["security_token"].asString());
    EXPECT_EQ(ours.endpoint, std::string("https://") + c.host + "/");
    EXPECT_EQ(ours.contentType, "application/x-amz-json-1.1");
    EXPECT_EQ(ours.target, c.target);
  }
}

// botocore's answer to one request, recorded with the command in
// tests/fixtures/vendor-sdk/README.md, so the check holds without Python too.
TEST(AwsSigV4Test, JsonPostWithASessionTokenMatchesTheRecordedBotocoreAnswer) {
  const Json::Value req = readJsonFile(voro_test::SourcePath(kBotocoreFixtures + "rekognition-token-request.json"));
  const Json::Value answer =
      readJsonFile(voro_test::SourcePath(kBotocoreFixtures + "rekognition-token-answer.json"));
  ASSERT_TRUE(req.isObject());
  ASSERT_TRUE(answer.isObject());
  const auto ours = AwsSigV4::signJsonPost(
      {req["access"].asString(), req["secret"].asString(), req["token"].asString()}, req["region"].asString(),
      req["host"].asString(), AwsSigV4::kRekognitionService, req["target"].asString(), req["body"].asString(),
      static_cast<std::time_t>(req["time"].asInt64()));
  EXPECT_EQ(ours.authorization, answer["authorization"].asString());
  EXPECT_EQ(ours.amz_time, answer["amz_date"].asString());
  EXPECT_EQ(ours.securityToken, answer["security_token"].asString());
  EXPECT_NE(ours.canonicalRequest.find("\nx-amz-security-token:" + req["token"].asString() + "\n"),
            std::string::npos);
}

TEST(AwsSigV4Test, JsonPostCanonicalRequestSignsBodyAndFourHeaders) {
  const std::string body = R"({"Image":{}})";
  const auto post = AwsSigV4::signJsonPost(kExample, "us-east-1", "example.com", AwsSigV4::kRekognitionService,
                                           "RekognitionService.DetectText", body, k20150830T123600Z);
  EXPECT_EQ(post.canonicalRequest,
            "POST\n/\n\ncontent-type:application/x-amz-json-1.1\nhost:example.com\nx-amz-date:20150830T123600Z\n"
            "x-amz-target:RekognitionService.DetectText\n\ncontent-type;host;x-amz-date;x-amz-target\n" +
                openssl_sha256_hash(body));
}

TEST(AwsSigV4Test, EmptyCredentialsStillSign) {
  const auto url = AwsSigV4::presignStreamingUrl({}, {"us-east-1", "h", 8443, "en-US", ""}, k20150830T123600Z);
  EXPECT_NE(url.url.find("X-Amz-Credential=%2F20150830%2F"), std::string::npos);
  EXPECT_EQ(splitUrl(url.url).pairs.back().size(), std::string("X-Amz-Signature=").size() + 64);
}

}  // namespace

namespace {

// The check that the recogniser's fake service runs on every URL it gets.
TEST(AwsSigV4Test, BotocoreReSignsOurUrlAtItsOwnDate) {
  const auto url = AwsSigV4::presignStreamingUrl(kExample, urlCases()[1].request, 1700000000);
  Json::Value req;
  req["mode"] = "verify-url";
  req["url"] = url.url;
  req["secret"] = kExample.sSecretKey;
  req["region"] = "us-east-1";
  EXPECT_TRUE(aws_test::RunBotocoreSigner(req)["ok"].asBool());
  std::string tampered = url.url;
  tampered.replace(tampered.find("en-US"), 5, "en-GB");
  req["url"] = tampered;
  EXPECT_FALSE(aws_test::RunBotocoreSigner(req)["ok"].asBool());
  req["url"] = url.url;
  req["secret"] = "another secret";
  EXPECT_FALSE(aws_test::RunBotocoreSigner(req)["ok"].asBool());
}

}  // namespace
