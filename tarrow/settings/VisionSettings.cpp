/*
 * Collects the image service's credentials, host and region when a vision feature is on. Values
 * are checked in a fixed order (access key id, secret key, host, region) and the first bad one
 * ends the start-up through refuse, so one run reports one problem. The session token is optional
 * and is never a reason to refuse. Values read from the environment go through the context's
 * lookup, which lets a caller supply another one.
 */
#include "VisionSettings.h"

#include <string>

#include "HostSettings.h"

namespace {

// The feature that asked, for the refusal's line.
std::string askedBy(const TarrowOptions& options) {
  // Expects at least one feature to be on, which get_vision_settings ensures by returning early;
  // with both off it would still answer vision_learning.
  if (options.vision_positioning && options.vision_learning) return "vision_positioning and vision_learning";
  return options.vision_positioning ? "vision_positioning" : "vision_learning";
}

// Marked noreturn because the callers carry on as if the value were good: requireKey has no return
// after it, and the host is dereferenced once its check has passed.
[[noreturn]] void refuse(const std::string& line, const SettingsContext& context) {
  SettingsFailure failure;
  failure.stop = SettingsFailure::Stop::kNow;
  failure.printed = line;
  failure.logged = line;
  context.stop(failure);
}

std::string requireKey(const std::optional<std::string>& option, const char* optionName, const char* variable,
                       const char* what, const TarrowOptions& options, const SettingsContext& context) {
  // The environment is asked only when the option was not given. An option given as empty text
  // therefore hides the variable and is refused by the test below.
  std::optional<std::string> value = option ? option : context.environment()(variable);
  if (value && !value->empty()) return *value;
  refuse("Error: " + askedBy(options) + " needs the image service's " + what + "! Set " + optionName +
             " in the INI file or the environment variable " + variable + ".\n",
         context);
}

}  // namespace

std::optional<ImageRekognitionSettings> get_vision_settings(const TarrowOptions& options,
                                                            const SettingsContext& context) {
  if (!options.vision_positioning && !options.vision_learning) return std::nullopt;
  ImageRekognitionSettings settings;
  settings.credentials.sAccessKeyID =
      requireKey(options.tulo_amazon_rekognition_access_key_id, "tulo_amazon_rekognition_access_key_id",
                 "TULO_AMAZON_REKOGNITION_ACCESS_KEY_ID", "access key id", options, context);
  settings.credentials.sSecretKey =
      requireKey(options.tulo_amazon_rekognition_secret_access_key, "tulo_amazon_rekognition_secret_access_key",
                 "TULO_AMAZON_REKOGNITION_SECRET_ACCESS_KEY", "secret access key", options, context);
  // Only temporary credentials (a role, single sign-on) have one.
  const std::optional<std::string> token = options.tulo_amazon_rekognition_session_token
                                               ? options.tulo_amazon_rekognition_session_token
                                               : context.environment()("TULO_AMAZON_REKOGNITION_SESSION_TOKEN");
  if (token) settings.credentials.sSessionToken = *token;
  const std::optional<std::string> host = context.environment()("TULO_AMAZON_REKOGNITION_HOST");
  // A host set to empty text is treated like one that is not set, so it gets the message naming
  // the variable rather than the one about its form.
  if (!host || host->empty()) {
    refuse("Error: " + askedBy(options) +
               " needs the image service's host! Set the environment variable TULO_AMAZON_REKOGNITION_HOST "
               "(host[:port]).\n",
           context);
  }
  if (!isHostAndPort(*host)) {
    refuse("Error: TULO_AMAZON_REKOGNITION_HOST must be host[:port] (letters, digits, dots and dashes).\n", context);
  }
  settings.sHost = *host;
  // When the variable is unset, sRegion keeps the value the settings record starts with. When it
  // is set, even to empty text, it has to pass isRegionName.
  if (auto region = context.environment()("TULO_AMAZON_REKOGNITION_REGION")) {
    if (!isRegionName(*region)) {
      refuse("Error: TULO_AMAZON_REKOGNITION_REGION must be a region name such as eu-west-1.\n", context);
    }
    settings.sRegion = *region;
  }
  return settings;
}

std::optional<ImageRekognitionSettings> init_vision_settings(const TarrowOptions& options) {
  // The context lives only for this call; the settings are returned by value and do not depend on
  // it.
  const SettingsContext context;
  return get_vision_settings(options, context);
}
