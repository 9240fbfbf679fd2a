#include "MicrosoftSpeechBackend.h"

#include "LogPrint.h"
#include "MicrosoftSdkChild.h"
#include "ProviderCodeWords.h"

#include <mutex>
#include <string>
#include <utility>

namespace {

std::mutex& MakerMutex() {
  static std::mutex mutex;
  return mutex;
}

MicrosoftSpeechBackendMaker& Maker() {
  static MicrosoftSpeechBackendMaker maker;
  return maker;
}

}  // namespace

void setMicrosoftSpeechBackendMaker(MicrosoftSpeechBackendMaker maker) {
  std::lock_guard<std::mutex> lock(MakerMutex());
  Maker() = std::move(maker);
}

std::unique_ptr<MicrosoftSpeechBackend> makeMicrosoftSpeechBackend() {
  MicrosoftSpeechBackendMaker maker;
  {
    std::lock_guard<std::mutex> lock(MakerMutex());
    maker = Maker();
  }
  if (maker) return maker();
  std::string error;
  std::unique_ptr<MicrosoftSdkChild> child = MicrosoftSdkChild::start(MicrosoftSdkChild::defaultSettings(), error);
  if (!child) VoroAPI::log->printToLog_str("ERROR: " + MS_OBF + ": the speech SDK could not be started: " + error + "\n");
  return child;
}
