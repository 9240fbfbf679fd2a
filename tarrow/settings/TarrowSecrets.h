#pragma once
// The recognisers' secrets: each comes from its option (command line or INI
// file) or, failing that, from the environment variable of the same name in
// upper case. A chosen provider whose secret is missing stops the engine
// with a message that names the secret by a code word where the provider
// must not be named, and never shows a value.
//
// Start-up only (main thread).

#include <functional>
#include <optional>
#include <string>

#include "TarrowOptions.h"

enum class TarrowSecret {
  kAmazonAccessKeyId,
  kAmazonSecretAccessKey,
  // Optional: only temporary credentials have one.
  kAmazonSessionToken,
  kMicrosoftSubscriptionKey,
  kWatsonSecretKey,
  kRevAccessToken,
  kAssemblyAiAccessToken,
  kSpeechmaticsSaasAccessToken,
};

// Reads one environment variable; empty when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
[[nodiscard]] std::optional<std::string> processEnvironment(const char* name);

// The option's value when the option was given (the environment is then not
// read), else the environment variable's, else nothing.
[[nodiscard]] std::optional<std::string> lookupSecret(const TarrowOptions& options, TarrowSecret secret,
                                                      const EnvironmentLookup& environment = processEnvironment);

// The environment variable (and credential string) name of a secret.
[[nodiscard]] const char* secretVariableName(TarrowSecret secret);

// "Error: Secret for <name> was not provided!"
[[nodiscard]] std::string missingSecretMessage(TarrowSecret secret);

// Looks the secret up and stores it in its credential string
// (TarrowGlobals.h); false, storing nothing, when it is missing. The
// recognisers' settings builders resolve their provider's secrets with it.
[[nodiscard]] bool resolveSecret(const TarrowOptions& options, TarrowSecret secret,
                                 const EnvironmentLookup& environment = processEnvironment);
