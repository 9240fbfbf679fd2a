#include "AsrProviderFactory.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "AmazonTranscribeWebSocket.h"
#include "AssemblyAIWebSocket.h"
#include "ExitCodes.h"
#include "ExitPath.h"
#include "FakeProviderWebSocket.h"
#include "LogPrint.h"
#include "SpeechmaticsSaasWebSocket.h"
#include "SpeechmaticsWebSocket.h"
#include "MicrosoftProvider.h"
#include "ProviderCodeWords.h"
#include "TranslateProviderFactory.h"
#include "RevWebSocket.h"
#include "WatsonWebSocket.h"

namespace {

// The record must be of the row's own kind: a wrong one would be read as
// fields it does not have.
template <typename Record>
Record* RecordOfKind(AsrProviderInitParams* params, const char* key) {
  auto* record = dynamic_cast<Record*>(params);
  if (record == nullptr) {
    VoroAPI::log->printToLog("ERROR: the settings for engine '%s' are not of its kind; no provider built\n", key);
  }
  return record;
}

// A recogniser whose own child can never run is a fault of the settings,
// which ends the start-up with status 1 as a refused option does.
[[noreturn]] void RefuseStartUp(const std::string& line) {
  std::printf("%s, exiting\n", line.c_str());
  std::fprintf(stderr, "tarrow: %s\n", line.c_str());
  VoroAPI::log->printToLog_str("ERROR: " + line + "\n");
  ExitCodes::update_exit_code(FAILURE);
  exit_program_now();
}

AsrProvider* BuildAmazonTranscribe(boost::asio::io_context& ioc, AsrProviderInitParams* params,
                                   size_t audioChannelIdx) {
  auto* record = RecordOfKind<AmazonInitParams>(params, "amazon-transcribe");
  return record != nullptr ? new AmazonTranscribeWebSocket(ioc, record, audioChannelIdx) : nullptr;
}

AsrProvider* BuildAssemblyAI(boost::asio::io_context& ioc, AsrProviderInitParams* params, size_t audioChannelIdx) {
  auto* record = RecordOfKind<AssemblyAIInitParams>(params, "assemblyai");
  return record != nullptr ? new AssemblyAIWebSocket(ioc, record, audioChannelIdx) : nullptr;
}

AsrProvider* BuildFake(boost::asio::io_context& ioc, AsrProviderInitParams* params, size_t audioChannelIdx) {
  (void)ioc;
  (void)audioChannelIdx;
  auto* record = RecordOfKind<FakeProviderInitParams>(params, "fake");
  return record != nullptr ? new FakeProviderWebSocket(record) : nullptr;
}

// One key, two recognisers: the hosted service or the on-premises one.
AsrProvider* BuildSpeechmatics(boost::asio::io_context& ioc, AsrProviderInitParams* params, size_t audioChannelIdx) {
  auto* record = RecordOfKind<SpeechmaticsInitParams>(params, "speechmatics");
  if (record == nullptr) return nullptr;
  if (record->sm_type == "saas") return new SpeechmaticsSaasWebSocket(ioc, record, audioChannelIdx);
  return new SpeechmaticsWebSocket(ioc, record, audioChannelIdx);
}

// The speech SDK runs in a child; one that cannot start is a fault of the
// settings (node, the script or the SDK install), which ends the start-up.
AsrProvider* BuildMicrosoft(boost::asio::io_context& ioc, AsrProviderInitParams* params, size_t audioChannelIdx) {
  auto* record = RecordOfKind<MicrosoftInitParams>(params, "microsoft");
  if (record == nullptr) return nullptr;
  std::unique_ptr<MicrosoftSpeechBackend> backend = makeMicrosoftSpeechBackend();
  if (!backend) RefuseStartUp(MS_OBF + ": the speech SDK could not be started");
  return new MicrosoftProvider(ioc, record, audioChannelIdx, std::move(backend));
}

AsrProvider* BuildRev(boost::asio::io_context& ioc, AsrProviderInitParams* params, size_t audioChannelIdx) {
  auto* record = RecordOfKind<RevInitParams>(params, "rev");
  return record != nullptr ? new RevWebSocket(ioc, record, audioChannelIdx) : nullptr;
}

AsrProvider* BuildWatson(boost::asio::io_context& ioc, AsrProviderInitParams* params, size_t audioChannelIdx) {
  auto* record = RecordOfKind<WatsonInitParams>(params, "watson");
  return record != nullptr ? new WatsonWebSocket(ioc, record, audioChannelIdx) : nullptr;
}

AsrProvider* BuildTranslator(boost::asio::io_context& ioc, AsrProviderInitParams* params, size_t audioChannelIdx) {
  (void)audioChannelIdx;
  auto* record = RecordOfKind<TranslateProviderInitParams>(params, params->sEngine.c_str());
  if (record == nullptr) return nullptr;
  TranslateProvider* provider = buildTranslateProvider(ioc, *record);
  if (provider != nullptr && !provider->startFault().empty()) RefuseStartUp(provider->startFault());
  return provider;
}

struct KeptProviders {
  std::mutex mutex;
  std::vector<AsrProvider*> providers;
};

// Never destroyed, and reachable to the end, like the providers it holds.
KeptProviders& Kept() {
  static auto* kept = new KeptProviders;
  return *kept;
}

std::vector<AsrProviderFactoryRow>& Table() {
  static std::vector<AsrProviderFactoryRow> table = {
      {"watson", &BuildWatson, TrackPunctuation::kUnchanged, TrackAudio::kAttached},
      {"speechmatics", &BuildSpeechmatics, TrackPunctuation::kOff, TrackAudio::kAttached},
      {"amazon-transcribe", &BuildAmazonTranscribe, TrackPunctuation::kOff, TrackAudio::kAttached},
      {"microsoft", &BuildMicrosoft, TrackPunctuation::kOff, TrackAudio::kAttached},
      {"google-translate", &BuildTranslator, TrackPunctuation::kUnchanged, TrackAudio::kDisabled},
      {"rev", &BuildRev, TrackPunctuation::kOn, TrackAudio::kAttached},
      {"assemblyai", &BuildAssemblyAI, TrackPunctuation::kOn, TrackAudio::kAttached},
      {"fake", &BuildFake, TrackPunctuation::kUnchanged, TrackAudio::kAttached},
      {"microsoft-translate", &BuildTranslator, TrackPunctuation::kUnchanged, TrackAudio::kDisabled},
      {"deepl-translate", &BuildTranslator, TrackPunctuation::kUnchanged, TrackAudio::kDisabled},
  };
  return table;
}

}  // namespace

const std::vector<AsrProviderFactoryRow>& asrProviderFactoryTable() { return Table(); }

bool registerAsrProvider(const AsrProviderFactoryRow& row) {
  if (row.key == nullptr || row.build == nullptr) return false;
  for (const auto& existing : Table()) {
    if (std::string(existing.key) == row.key) return false;
  }
  Table().push_back(row);
  return true;
}

BuiltAsrProvider buildAsrProvider(boost::asio::io_context& ioc, AsrProviderInitParams* params,
                                  size_t audioChannelIdx) {
  if (params == nullptr) return {};
  for (const auto& row : asrProviderFactoryTable()) {
    if (params->sEngine != row.key) continue;
    AsrProvider* provider = row.build(ioc, params, audioChannelIdx);
    // The recognisers' lines carry a code word, not the service's name: say
    // once which service it stands for, so that an operator can read the log.
    const std::string codeWord = codeWordOfEngine(row.key);
    if (provider != nullptr && !codeWord.empty()) {
      VoroAPI::log->printToLog("channel %zu: engine '%s'; its recogniser's lines say %s\n", audioChannelIdx, row.key,
                               withServiceName(codeWord).c_str());
    }
    return {provider, &row};
  }
  VoroAPI::log->printToLog("ERROR: no recogniser provider for engine '%s'\n", params->sEngine.c_str());
  return {};
}

void keepAsrProviderUntilExit(AsrProvider* provider) {
  if (provider == nullptr) return;
  KeptProviders& kept = Kept();
  std::lock_guard<std::mutex> lock(kept.mutex);
  kept.providers.push_back(provider);
}
