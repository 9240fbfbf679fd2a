#pragma once
// The settings the Watson recogniser is built from, filled once at start-up
// from the options and kept for the whole run.

#include <string>

#include "AsrProviderInitParams.h"

// The model when none is set: one the service offers (it retired its
// previous-generation "_BroadbandModel" models).
inline constexpr const char* kWatsonDefaultBaseModel = "en-US_Multimedia";

struct WatsonInitParams : AsrProviderInitParams {
  WatsonInitParams() { sEngine = "watson"; }

  // Custom language model id; empty for none.
  std::string sCustomModel;
  // Base model name; empty for the recogniser's default.
  std::string sBaseModel;
  // Custom acoustic model id; empty for none.
  std::string sAcousticModel;
  // How far the custom model counts against the base model, 0.0 to 1.0.
  double dCustomModelWeight = 0.3;

  // The speech service: host (with ":port" where needed), then
  // "/instances/" and the service instance id; no scheme. No built-in value.
  std::string sWatsonUriBase;
  // The token service's host (with ":port" where needed); no scheme. No
  // built-in value.
  std::string sTokenServiceHost;
};
