/*
 * Checks where provider secrets and image service keys come from, parsed options or an
 * environment, and how the chosen value reaches the global credential strings. The environment is
 * passed in as a function, so a case can supply a plain map in place of the process's own
 * variables. Some functions are checked by what they return, others by the TULO_ globals they
 * write. Those globals outlive a test, so the tests that write them empty them again at the end.
 */
#include "TarrowSecrets.h"

#include <gtest/gtest.h>

#include <cctype>

#include <map>
#include <string>

#include "TarrowGlobals.h"
#include "TarrowStartup.h"

namespace {

// The lambda holds its own copy of the map, so the lookup stays usable after the caller's
// temporary map is gone. An absent name gives nullopt and a name mapped to an empty string gives
// that empty string, which keeps unset and empty apart.
EnvironmentLookup FakeEnvironment(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(TarrowSecrets, TheOptionWinsOverTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> option;
    std::map<std::string, std::string> env;
    std::optional<std::string> expected;
  };
  // The fourth row shows that the presence of the option decides, not its length: an option of ""
  // beside a variable holding "env" must yield "". The fifth row sets only the Rev variable and
  // must find nothing for Watson.
  const Case kCases[] = {
      {"option only", "opt", {}, "opt"},
      {"environment only", std::nullopt, {{"TULO_WATSON_SECRET_KEY", "env"}}, "env"},
      {"both: the option", "opt", {{"TULO_WATSON_SECRET_KEY", "env"}}, "opt"},
      {"an empty option is still given", "", {{"TULO_WATSON_SECRET_KEY", "env"}}, ""},
      {"another provider's variable does not count", std::nullopt, {{"TULO_REV_ACCESS_TOKEN", "env"}}, std::nullopt},
      {"neither", std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TarrowOptions options;
    options.tulo_watson_secret_key = c.option;
    // The whole optional is compared, so nullopt and an empty string count as different results.
    EXPECT_EQ(lookupSecret(options, TarrowSecret::kWatsonSecretKey, FakeEnvironment(c.env)), c.expected);
  }
}

// Ties each listed secret to its option member, its variable and its message, so two entries
// swapped in the tested code would show up here.
TEST(TarrowSecrets, EachSecretHasItsOptionAndVariable) {
  struct Case {
    TarrowSecret secret;
    // A pointer to member lets one loop set a different option field for each row.
    std::optional<std::string> TarrowOptions::*option;
    const char* variable;
    // Only the opening sentence of the message; the loop adds the part that names the setting.
    const char* missing;
  };
  const Case kCases[] = {
      {TarrowSecret::kAmazonAccessKeyId, &TarrowOptions::tulo_amazon_access_key_id, "TULO_AMAZON_ACCESS_KEY_ID",
       "Error: Secret for TULO_AMAZON_ACCESS_KEY_ID was not provided!"},
      {TarrowSecret::kAmazonSecretAccessKey, &TarrowOptions::tulo_amazon_secret_access_key,
       "TULO_AMAZON_SECRET_ACCESS_KEY", "Error: Secret for Avocado (Amazon Transcribe) was not provided!"},
      {TarrowSecret::kAmazonSessionToken, &TarrowOptions::tulo_amazon_session_token, "TULO_AMAZON_SESSION_TOKEN",
       "Error: Secret for Avocado (Amazon Transcribe) was not provided!"},
      {TarrowSecret::kMicrosoftSubscriptionKey, &TarrowOptions::tulo_microsoft_subscription_key,
       "TULO_MICROSOFT_SUBSCRIPTION_KEY", "Error: Secret for Mango (Microsoft speech) was not provided!"},
      {TarrowSecret::kWatsonSecretKey, &TarrowOptions::tulo_watson_secret_key, "TULO_WATSON_SECRET_KEY",
       "Error: Secret for Waffle (IBM Watson Speech to Text) was not provided!"},
      {TarrowSecret::kRevAccessToken, &TarrowOptions::tulo_rev_access_token, "TULO_REV_ACCESS_TOKEN",
       "Error: Secret for TULO_REV_ACCESS_TOKEN was not provided!"},
      {TarrowSecret::kAssemblyAiAccessToken, &TarrowOptions::tulo_assemblyai_access_token,
       "TULO_ASSEMBLYAI_ACCESS_TOKEN", "Error: Secret for Apple (AssemblyAI) was not provided!"},
      {TarrowSecret::kSpeechmaticsSaasAccessToken, &TarrowOptions::tulo_speechmatics_saas_access_token,
       "TULO_SPEECHMATICS_SAAS_ACCESS_TOKEN", "Error: Secret for Sushi (Speechmatics) was not provided!"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.variable);
    EXPECT_STREQ(secretVariableName(c.secret), c.variable);
    // The system's own words, then the setting to fix under both its names.
    std::string option = c.variable;
    // The option is the variable's name in lower case, so TULO_REV_ACCESS_TOKEN becomes
    // tulo_rev_access_token. The cast is needed because tolower has undefined behaviour for a
    // negative char.
    for (char& ch : option) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(missingSecretMessage(c.secret),
              std::string(c.missing) + " Set " + option + " in the INI file or the environment variable " + c.variable +
                  ".");
    TarrowOptions options;
    // Only this row's option is set and the environment is empty, so the value can come from no
    // other place.
    options.*(c.option) = "from-option";
    EXPECT_EQ(lookupSecret(options, c.secret, FakeEnvironment({})), "from-option");
    EXPECT_EQ(lookupSecret(TarrowOptions{}, c.secret, FakeEnvironment({{c.variable, "from-env"}})), "from-env");
  }
}

TEST(TarrowSecrets, AResolvedSecretFillsItsCredentialStringAndAMissingOneNothing) {
  // A known starting value shows that a failed resolve leaves the string as it was and does not
  // empty it.
  TULO_REV_ACCESS_TOKEN = "earlier";
  TarrowOptions options;
  EXPECT_FALSE(resolveSecret(options, TarrowSecret::kRevAccessToken, FakeEnvironment({})));
  EXPECT_EQ(TULO_REV_ACCESS_TOKEN, "earlier");
  EXPECT_TRUE(resolveSecret(options, TarrowSecret::kRevAccessToken,
                            FakeEnvironment({{"TULO_REV_ACCESS_TOKEN", "from-env"}})));
  EXPECT_EQ(TULO_REV_ACCESS_TOKEN, "from-env");
  // The string already holds "from-env" here, so this step also shows that a later resolve
  // replaces an earlier result.
  options.tulo_rev_access_token = "from-option";
  EXPECT_TRUE(resolveSecret(options, TarrowSecret::kRevAccessToken, FakeEnvironment({})));
  EXPECT_EQ(TULO_REV_ACCESS_TOKEN, "from-option");
  TULO_REV_ACCESS_TOKEN.clear();
}

}  // namespace

namespace {

TEST(TarrowSecrets, ImageServiceKeysComeFromTheOptionOrTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> idOption;
    std::optional<std::string> secretOption;
    std::map<std::string, std::string> env;
    std::string expectedId;
    std::string expectedSecret;
  };
  // The third row gives only the id, so the secret must stay empty. The last row sets the
  // variables of the transcription service, which must not stand in for the image service's own.
  const Case kCases[] = {
      {"options", "id-opt", "secret-opt", {}, "id-opt", "secret-opt"},
      {"environment",
       std::nullopt,
       std::nullopt,
       {{"TULO_AMAZON_REKOGNITION_ACCESS_KEY_ID", "id-env"}, {"TULO_AMAZON_REKOGNITION_SECRET_ACCESS_KEY", "s-env"}},
       "id-env",
       "s-env"},
      {"the option wins", "id-opt", std::nullopt, {{"TULO_AMAZON_REKOGNITION_ACCESS_KEY_ID", "id-env"}}, "id-opt", ""},
      {"the transcription keys do not count", std::nullopt, std::nullopt,
       {{"TULO_AMAZON_ACCESS_KEY_ID", "x"}, {"TULO_AMAZON_SECRET_ACCESS_KEY", "y"}}, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both globals are emptied before each row, or a value from the row before would pass for a
    // result. The third row expects an empty secret just after the second has left "s-env" there.
    TULO_AMAZON_REKOGNITION_ACCESS_KEY_ID.clear();
    TULO_AMAZON_REKOGNITION_SECRET_ACCESS_KEY.clear();
    TarrowOptions options;
    options.tulo_amazon_rekognition_access_key_id = c.idOption;
    options.tulo_amazon_rekognition_secret_access_key = c.secretOption;
    copy_image_service_keys(options, FakeEnvironment(c.env));
    EXPECT_EQ(TULO_AMAZON_REKOGNITION_ACCESS_KEY_ID, c.expectedId);
    EXPECT_EQ(TULO_AMAZON_REKOGNITION_SECRET_ACCESS_KEY, c.expectedSecret);
  }
  TULO_AMAZON_REKOGNITION_ACCESS_KEY_ID.clear();
  TULO_AMAZON_REKOGNITION_SECRET_ACCESS_KEY.clear();
}

}  // namespace
