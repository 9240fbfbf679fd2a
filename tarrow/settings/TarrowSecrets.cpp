/*
 * Resolves each recogniser secret through one table that ties the enumerator to its option field,
 * its environment variable, the name shown in messages and the global string that receives it.
 * Lookups, naming and messages all find their row through rowOf. resolveSecret takes the value
 * from lookupSecret, hands it to keepSecretFromChildren and then fills the global, while
 * missingSecretMessage builds its text from the row alone and so never handles a value.
 */
#include "TarrowSecrets.h"

#include <cstdlib>

#include "ProviderCodeWords.h"
#include "ScriptChild.h"
#include "TarrowGlobals.h"

namespace {

struct SecretRow {
  TarrowSecret secret;
  // A pointer to member, so the table is tied to no particular options record; lookupSecret
  // applies it to the one it is given.
  std::optional<std::string> TarrowOptions::*option;
  const char* variable;
  // How the missing-secret message names it: the variable, or the
  // provider's code word so that the log does not name the provider.
  const char* shownAs;
  std::string* store;
};

const SecretRow kSecrets[] = {
    {TarrowSecret::kAmazonAccessKeyId, &TarrowOptions::tulo_amazon_access_key_id, "TULO_AMAZON_ACCESS_KEY_ID",
     "TULO_AMAZON_ACCESS_KEY_ID", &TULO_AMAZON_ACCESS_KEY_ID},
    {TarrowSecret::kAmazonSecretAccessKey, &TarrowOptions::tulo_amazon_secret_access_key,
     "TULO_AMAZON_SECRET_ACCESS_KEY", "Avocado", &TULO_AMAZON_SECRET_ACCESS_KEY},
    {TarrowSecret::kAmazonSessionToken, &TarrowOptions::tulo_amazon_session_token, "TULO_AMAZON_SESSION_TOKEN",
     "Avocado", &TULO_AMAZON_SESSION_TOKEN},
    {TarrowSecret::kMicrosoftSubscriptionKey, &TarrowOptions::tulo_microsoft_subscription_key,
     "TULO_MICROSOFT_SUBSCRIPTION_KEY", "Mango", &TULO_MICROSOFT_SUBSCRIPTION_KEY},
    {TarrowSecret::kWatsonSecretKey, &TarrowOptions::tulo_watson_secret_key, "TULO_WATSON_SECRET_KEY", "Waffle",
     &TULO_WATSON_SECRET_KEY},
    {TarrowSecret::kRevAccessToken, &TarrowOptions::tulo_rev_access_token, "TULO_REV_ACCESS_TOKEN",
     "TULO_REV_ACCESS_TOKEN", &TULO_REV_ACCESS_TOKEN},
    {TarrowSecret::kAssemblyAiAccessToken, &TarrowOptions::tulo_assemblyai_access_token,
     "TULO_ASSEMBLYAI_ACCESS_TOKEN", "Apple", &TULO_ASSEMBLYAI_ACCESS_TOKEN},
    {TarrowSecret::kSpeechmaticsSaasAccessToken, &TarrowOptions::tulo_speechmatics_saas_access_token,
     "TULO_SPEECHMATICS_SAAS_ACCESS_TOKEN", "Sushi", &TULO_SPEECHMATICS_SAAS_ACCESS_TOKEN},
};

const SecretRow& rowOf(TarrowSecret secret) {
  for (const auto& row : kSecrets) {
    if (row.secret == secret) return row;
  }
  // An enumerator added without a row would land here and silently read and fill the first row's
  // secret.
  return kSecrets[0];  // every enumerator has a row
}

}  // namespace

std::optional<std::string> processEnvironment(const char* name) {
  const char* value = std::getenv(name);
  // A variable that is set but empty gives an empty string, not nothing.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> lookupSecret(const TarrowOptions& options, TarrowSecret secret,
                                        const EnvironmentLookup& environment) {
  const SecretRow& row = rowOf(secret);
  // Being given is what counts, not the content: an option given as empty text still wins over the
  // environment.
  const auto& fromOption = options.*(row.option);
  if (fromOption) return fromOption;
  return environment(row.variable);
}

const char* secretVariableName(TarrowSecret secret) { return rowOf(secret).variable; }

std::string missingSecretMessage(TarrowSecret secret) {
  const SecretRow& row = rowOf(secret);
  // The setting to fix, beside the code word: the option in lower case.
  std::string option = row.variable;
  // Only ASCII capitals change; underscores stay, so TULO_REV_ACCESS_TOKEN becomes
  // tulo_rev_access_token, the option's spelling.
  for (char& c : option) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::string("Error: Secret for ") + withServiceName(row.shownAs) + " was not provided! Set " + option +
         " in the INI file or the environment variable " + row.variable + ".";
}

bool resolveSecret(const TarrowOptions& options, TarrowSecret secret, const EnvironmentLookup& environment) {
  auto value = lookupSecret(options, secret, environment);
  if (!value) return false;
  // Must come before the move below, after which the local string no longer reliably holds the
  // secret.
  keepSecretFromChildren(*value);
  *rowOf(secret).store = std::move(*value);
  return true;
}
