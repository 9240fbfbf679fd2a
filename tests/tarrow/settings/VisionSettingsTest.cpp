// The image service's settings for the vision features: the key pair from
// the options or the environment, the host and region from the
// environment, and a refusal that names the setting to fix (status 1,
// no value shown) when a feature is asked for without them.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "SettingsTestSupport.h"
#include "VisionSettings.h"

namespace {

using settings_test::Capture;
using settings_test::TestContext;
using Stop = SettingsFailure::Stop;

class VisionSettingsTest : public settings_test::SettingsTest {
 protected:
  // What one build gave. Both members are empty when no feature was asked for, since that is
  // neither a set of settings nor a refusal.
  struct Built {
    std::optional<ImageRekognitionSettings> settings;
    std::optional<SettingsFailure> failure;
  };
  // Runs get_vision_settings under Capture with the given arguments and with env as the context's
  // variables. A refusal comes back as data in failure, so a test can look at it like any other
  // result.
  Built Build(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    TestContext context(env);
    const TarrowOptions options = Options(args);
    Built out;
    // The lambda stores the settings in out and returns a pointer to them for Capture. That
    // pointer refers to a local variable, so it must not leave this function; only the failure is
    // taken from what Capture returns.
    const auto built = Capture([&] {
      out.settings = get_vision_settings(options, context);
      return &out.settings;
    });
    out.failure = built.failure;
    return out;
  }
};

// A complete environment, from which the cases remove or replace one entry at a time. The key
// values contain HIDDEN so that a leak into a message can be found by searching for that word. It
// has no session token, which the last test relies on.
const std::map<std::string, std::string> kAll = {
    {"TULO_AMAZON_REKOGNITION_ACCESS_KEY_ID", "RK-ID-HIDDEN"},
    {"TULO_AMAZON_REKOGNITION_SECRET_ACCESS_KEY", "RK-SECRET-HIDDEN"},
    {"TULO_AMAZON_REKOGNITION_HOST", "rekognition.eu-west-1.amazonaws.com"},
    {"TULO_AMAZON_REKOGNITION_REGION", "eu-west-1"}};

// Works on a copy, so kAll stays complete for the other cases.
std::map<std::string, std::string> Without(const std::string& name) {
  auto env = kAll;
  env.erase(name);
  return env;
}

// Adds the variable or replaces its value. An empty value leaves the variable set, which is a
// different case from Without.
std::map<std::string, std::string> With(const std::string& name, const std::string& value) {
  auto env = kAll;
  env[name] = value;
  return env;
}

TEST_F(VisionSettingsTest, EitherFeatureNeedsTheKeyPairAndTheHost) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* refusal;  // null: built
  };
  // The expected refusals are put together from a feature part and a setting part, so needs +
  // idLine is the full line for positioning without a key id.
  const std::string needs = "Error: vision_positioning needs the image service's ";
  const std::string idLine = "access key id! Set tulo_amazon_rekognition_access_key_id in the INI file or the "
                             "environment variable TULO_AMAZON_REKOGNITION_ACCESS_KEY_ID.\n";
  const std::string secretLine = "secret access key! Set tulo_amazon_rekognition_secret_access_key in the INI file "
                                 "or the environment variable TULO_AMAZON_REKOGNITION_SECRET_ACCESS_KEY.\n";
  const std::string hostLine =
      "host! Set the environment variable TULO_AMAZON_REKOGNITION_HOST (host[:port]).\n";
  const std::string badHost = "Error: TULO_AMAZON_REKOGNITION_HOST must be host[:port] (letters, digits, dots and "
                              "dashes).\n";
  const std::string badRegion = "Error: TULO_AMAZON_REKOGNITION_REGION must be a region name such as eu-west-1.\n";
  // The cases below keep only c_str() pointers into these strings, so the array must outlive them
  // and stay unchanged. Taking c_str() of a sum written directly in a row would leave a dangling
  // pointer.
  const std::string lines[] = {needs + idLine,
                               needs + secretLine,
                               needs + hostLine,
                               "Error: vision_learning needs the image service's " + idLine,
                               "Error: vision_positioning and vision_learning needs the image service's " + hostLine,
                               badHost,
                               badRegion};
  // An empty key id is refused with the same text as a missing one. The "learning, no key id" row
  // has no variables at all and is still told about the key id, so that is reported ahead of the
  // secret key and the host. Port 70000 is over the limit of 65535, while a bracketed IPv6 address
  // with a port is accepted.
  const Case kCases[] = {
      {"neither feature: nothing is needed", {}, {}, nullptr},
      {"positioning with everything", {"--vision_positioning=1"}, kAll, nullptr},
      {"no key id", {"--vision_positioning=1"}, Without("TULO_AMAZON_REKOGNITION_ACCESS_KEY_ID"), lines[0].c_str()},
      {"an empty key id", {"--vision_positioning=1"}, With("TULO_AMAZON_REKOGNITION_ACCESS_KEY_ID", ""),
       lines[0].c_str()},
      {"no secret key", {"--vision_positioning=1"}, Without("TULO_AMAZON_REKOGNITION_SECRET_ACCESS_KEY"),
       lines[1].c_str()},
      {"no host", {"--vision_positioning=1"}, Without("TULO_AMAZON_REKOGNITION_HOST"), lines[2].c_str()},
      {"learning, no key id", {"--vision_learning=1"}, {}, lines[3].c_str()},
      {"both, no host", {"--vision_positioning=1", "--vision_learning=1"}, Without("TULO_AMAZON_REKOGNITION_HOST"),
       lines[4].c_str()},
      {"a host with a path", {"--vision_learning=1"}, With("TULO_AMAZON_REKOGNITION_HOST", "h.example/x"),
       badHost.c_str()},
      {"a host with a user", {"--vision_learning=1"}, With("TULO_AMAZON_REKOGNITION_HOST", "u@h.example"),
       badHost.c_str()},
      {"a port out of range", {"--vision_learning=1"}, With("TULO_AMAZON_REKOGNITION_HOST", "h.example:70000"),
       badHost.c_str()},
      {"host and port", {"--vision_learning=1"}, With("TULO_AMAZON_REKOGNITION_HOST", "localhost:8443"), nullptr},
      {"an IPv6 address and port", {"--vision_learning=1"}, With("TULO_AMAZON_REKOGNITION_HOST", "[::1]:8443"),
       nullptr},
      {"a region with a blank", {"--vision_learning=1"}, With("TULO_AMAZON_REKOGNITION_REGION", "eu west"),
       badRegion.c_str()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Built built = Build(c.args, c.env);
    // A row without a refusal checks only that nothing failed; the values themselves are compared
    // in the next test.
    if (c.refusal == nullptr) {
      EXPECT_FALSE(built.failure.has_value()) << built.failure->printed;
      continue;
    }
    ASSERT_TRUE(built.failure.has_value());
    EXPECT_EQ(built.failure->stop, Stop::kNow);
    EXPECT_EQ(built.failure->code, FAILURE);
    EXPECT_EQ(built.failure->printed, c.refusal);
    EXPECT_EQ(built.failure->logged, c.refusal);
    // The messages may name a variable but must not show what it holds.
    EXPECT_EQ(built.failure->printed.find("HIDDEN"), std::string::npos);
  }
}

TEST_F(VisionSettingsTest, TheSettingsComeFromTheOptionsAndTheEnvironment) {
  // The environment is complete here, so the empty result is due only to no feature being asked
  // for.
  EXPECT_FALSE(Build({}, kAll).settings.has_value()) << "no analyser without a feature";

  const Built all = Build({"--vision_positioning=1"}, kAll);
  ASSERT_TRUE(all.settings.has_value());
  EXPECT_EQ(all.settings->credentials.sAccessKeyID, "RK-ID-HIDDEN");
  EXPECT_EQ(all.settings->credentials.sSecretKey, "RK-SECRET-HIDDEN");
  EXPECT_EQ(all.settings->sHost, "rekognition.eu-west-1.amazonaws.com");
  EXPECT_EQ(all.settings->sRegion, "eu-west-1");

  // The options beat the environment; the region defaults.
  const Built options = Build({"--vision_learning=1", "--tulo_amazon_rekognition_access_key_id=opt-id",
                               "--tulo_amazon_rekognition_secret_access_key=opt-secret"},
                              Without("TULO_AMAZON_REKOGNITION_REGION"));
  // Without removed only the region, so the environment's key pair was still there and the options
  // had to win over it.
  ASSERT_TRUE(options.settings.has_value());
  EXPECT_EQ(options.settings->credentials.sAccessKeyID, "opt-id");
  EXPECT_EQ(options.settings->credentials.sSecretKey, "opt-secret");
  // With the region variable gone, the default is used and nothing is refused.
  EXPECT_EQ(options.settings->sRegion, "us-east-1");
}

TEST_F(VisionSettingsTest, TemporaryCredentialsBringTheirSessionToken) {
  // The session token is optional: without one the build succeeds and the field is an empty
  // string.
  const Built none = Build({"--vision_positioning=1"}, kAll);
  ASSERT_TRUE(none.settings.has_value());
  EXPECT_EQ(none.settings->credentials.sSessionToken, "");

  const Built env = Build({"--vision_positioning=1"}, With("TULO_AMAZON_REKOGNITION_SESSION_TOKEN", "env-token"));
  ASSERT_TRUE(env.settings.has_value());
  EXPECT_EQ(env.settings->credentials.sSessionToken, "env-token");

  // Both sources hold a token here, and the option's is the one that must be used.
  const Built option = Build({"--vision_learning=1", "--tulo_amazon_rekognition_session_token=opt-token"},
                             With("TULO_AMAZON_REKOGNITION_SESSION_TOKEN", "env-token"));
  ASSERT_TRUE(option.settings.has_value());
  EXPECT_EQ(option.settings->credentials.sSessionToken, "opt-token");
}

}  // namespace
