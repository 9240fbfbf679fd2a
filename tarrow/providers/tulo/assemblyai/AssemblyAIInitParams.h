#pragma once
// The AssemblyAI recogniser's settings (engine key "assemblyai"): the common
// fields and the service's host. The recogniser reads none of the common
// fields beyond the key; its words always carry the profanity filter flag.

#include <string>

#include "AsrProviderInitParams.h"

struct AssemblyAIInitParams : AsrProviderInitParams {
  AssemblyAIInitParams() { sEngine = "assemblyai"; }

  // The real-time service's host, with ":port" where needed; no scheme. No
  // built-in value: without one the recogniser cannot connect.
  std::string sRealtimeHost;
  // The streaming model every request names, and whether the service is
  // to detect each turn's language (the multilingual model).
  std::string sSpeechModel = "universal-streaming-english";
  bool bLanguageDetection = false;
};
