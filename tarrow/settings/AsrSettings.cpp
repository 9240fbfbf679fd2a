#include "AsrSettings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "EngineCatalogue.h"
#include "HostSettings.h"
#include "LogPrint.h"
#include "ModelDataLocale.h"
#include "NetUtils.h"
#include "ProviderCodeWords.h"
#include "SettingsLocale.h"
#include "TranslateSettings.h"
#include "VocabularyFile.h"

namespace {

// Ends the start-up with status 1: the line on the terminal and in the log.
[[noreturn]] void stopShowing(const std::string& line, const SettingsContext& context) {
  SettingsFailure failure;
  failure.stop = SettingsFailure::Stop::kNow;
  failure.printed = line;
  failure.logged = line;
  context.stop(failure);
}

void requireSecret(const TarrowOptions& options, TarrowSecret secret, const SettingsContext& context) {
  if (resolveSecret(options, secret, context.environment())) return;
  stopShowing(missingSecretMessage(secret) + "\n", context);
}

// A service host the recogniser cannot run without: the variable's value,
// or the start-up ends with status 1 naming it.
std::string requireHost(const char* variable, const std::string& codeWord, const char* example,
                        const SettingsContext& context, ServicePath path = ServicePath::kNone,
                        const std::vector<std::string>& documentedPaths = {}) {
  auto host = context.environment()(variable);
  std::string line;
  if (host && !host->empty()) {
    std::string address;
    if (normaliseServiceAddress(*host, path, documentedPaths, address)) return address;
    // Never resolved as it stands: "https" is no host name.
    line = "Error: " + std::string(variable) + " must be the " + withServiceName(codeWord) + " service's address as " +
           example + (path == ServicePath::kWatsonInstance ? "" : " (a host name, with an optional :port)") +
           ", with or without https:// or wss://; it is not that form.\n";
  } else {
    line = "Error: " + withServiceName(codeWord) + " needs its service host! Set the environment variable " +
           variable + " (for example " + example + ").\n";
  }
  stopShowing(line, context);
}

// The streaming models of the AssemblyAI service and the languages each
// takes; an empty list: the service's own (not checked here).
struct AssemblyAIModel {
  const char* name;
  std::vector<std::string> languages;
  // The service names each turn's language.
  bool bLanguageDetection;
};

const AssemblyAIModel kAssemblyAIModels[] = {
    {"universal-streaming-english", {"en"}, false},
    {"universal-streaming-multilingual", {"en", "es", "fr", "de", "it", "pt"}, true},
    {"u3-rt-pro", {"en", "es", "fr", "de", "it", "pt"}, false},
    {"whisper-rt", {}, false},
    {"universal-3-5-pro", {}, false},
    {"universal-3-6-pro", {}, false},
};

// "es" of "es-MX", "pt_BR" or "ES".
std::string primaryLanguage(const std::string& baseModel) {
  std::string language = baseModel.substr(0, baseModel.find_first_of("-_"));
  for (char& c : language) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return language;
}

bool takesLanguage(const AssemblyAIModel& model, const std::string& language) {
  return model.languages.empty() || std::find(model.languages.begin(), model.languages.end(), language) !=
                                        model.languages.end();
}

std::string languageList(const AssemblyAIModel& model) {
  std::string list;
  for (const std::string& l : model.languages) list += (list.empty() ? "" : ", ") + l;
  return list;
}

// The model for the base model's language, or the one asked for; a model
// that cannot take the language, or a name the service does not know, ends
// the start-up: a Spanish programme must not go to an English model.
const AssemblyAIModel& chooseAssemblyAIModel(const TarrowOptions& options, const SettingsContext& context) {
  const std::string language = options.base_model ? primaryLanguage(*options.base_model) : "en";
  const std::string shown = options.base_model ? options.base_model->substr(0, 40) : "";
  if (!options.assemblyai_speech_model) {
    for (const AssemblyAIModel& model : kAssemblyAIModels) {
      if (!model.languages.empty() && takesLanguage(model, language)) return model;
    }
    stopShowing("Error: " + withServiceName(AAI_OBF) + " has no streaming model for base_model '" + shown +
                    "' by default: its multilingual model takes " + languageList(kAssemblyAIModels[1]) +
                    ". Set assemblyai_speech_model to a model that takes it (whisper-rt takes 99 languages).\n",
                context);
  }
  const std::string& asked = *options.assemblyai_speech_model;
  for (const AssemblyAIModel& model : kAssemblyAIModels) {
    if (asked != model.name) continue;
    if (takesLanguage(model, language)) return model;
    stopShowing("Error: the " + withServiceName(AAI_OBF) + " streaming model " + asked + " does not take base_model '" +
                    shown + "': it takes " + languageList(model) + ".\n",
                context);
  }
  std::string names;
  for (const AssemblyAIModel& model : kAssemblyAIModels) names += (names.empty() ? "" : ", ") + std::string(model.name);
  stopShowing("Error: unknown assemblyai_speech_model '" + asked.substr(0, 40) + "': the " +
                  withServiceName(AAI_OBF) + " streaming models are " + names + ".\n",
              context);
}

const std::string* baseModelOf(const TarrowOptions& options) {
  return options.base_model ? &*options.base_model : nullptr;
}

// The vocabulary file's entries as the recogniser takes them; the start-up
// stops on a file it cannot use.
VocabularyFile readVocabulary(const std::string& path, const SettingsContext& context) {
  std::string error;
  auto vocabulary = readVocabularyFile(path, error);
  if (!vocabulary) context.stopWithLogLine("Vocabulary file '" + path + "' " + error + "\n");
  if (vocabulary->bareArray) VoroAPI::log->printToLog("Reading additional vocab in LL format!\n");
  return *vocabulary;
}

// Numbers the options give a provider unchecked must still be numbers.
void requireFinite(double value, const char* option, const SettingsContext& context) {
  if (std::isfinite(value)) return;
  context.stopWithLogLine(std::string("Illegal value of the ") + option + " parameter: it must be a finite number\n");
}

// The service's real-time API takes a maximum delay of 0.7 to 4 seconds and
// refuses the session otherwise.
constexpr double kSpeechmaticsMinDelay = 0.7;
constexpr double kSpeechmaticsMaxDelay = 4.0;

void requireSpeechmaticsDelay(double seconds, const SettingsContext& context) {
  // Written so that NaN fails too.
  if (seconds >= kSpeechmaticsMinDelay && seconds <= kSpeechmaticsMaxDelay) return;
  context.stopWithLogLine("Illegal value of the max_delay parameter: the service takes 0.7 to 4.0 seconds\n");
}

// The service's diarization modes are "none" and "speaker"; it dropped
// "speaker_change" and refuses a session that asks for it.
void requireSpeechmaticsDiarization(const std::string& mode, const SettingsContext& context) {
  if (mode == "speaker") return;
  context.stopWithLogLine("Unsupported sm_diarization_version '" + mode.substr(0, 40) +
                          "': the service offers \"speaker\" diarization only\n");
}

uint16_t requirePort(const std::string& text, const SettingsContext& context) {
  char* end = nullptr;
  errno = 0;
  const unsigned long port = std::strtoul(text.c_str(), &end, 10);
  if (!text.empty() && text[0] != '-' && errno == 0 && end != nullptr && *end == '\0' && port >= 1 && port <= 65535) {
    return static_cast<uint16_t>(port);
  }
  context.stopWithLogLine("Illegal value of TULO_AMAZON_TRANSCRIBE_PORT: it must be a port from 1 to 65535\n");
  return 0;
}

// The service's model names: a language ("en-US", "ar-MS": the large speech
// models), or a language and a kind: the next-generation "_Multimedia",
// "_Telephony" and "_Medical_Telephony", and the previous generation's
// "_BroadbandModel" and "_NarrowbandModel" (which the service has retired,
// but a self-hosted service may still offer).
bool namesWatsonModel(const std::string& baseModel) {
  auto lower = [&](size_t i) { return baseModel[i] >= 'a' && baseModel[i] <= 'z'; };
  auto upper = [&](size_t i) { return baseModel[i] >= 'A' && baseModel[i] <= 'Z'; };
  if (baseModel.size() < 5 || !lower(0) || !lower(1) || baseModel[2] != '-' || !upper(3) || !upper(4)) return false;
  const std::string kind = baseModel.substr(5);
  for (const char* known : {"", "_Multimedia", "_Telephony", "_Medical_Telephony", "_BroadbandModel", "_NarrowbandModel"}) {
    if (kind == known) return true;
  }
  return false;
}

// The service's language pack and output locale: "en-GB" asks for English
// with British spelling, "fr-CA" for French with Canadian output.
void setSpeechmaticsLanguage(SpeechmaticsInitParams& record, const std::string& baseModel) {
  if (baseModel.rfind("en", 0) == 0) {
    record.base_model = "en";
    if (baseModel != "en") record.output_locale = baseModel;
    return;
  }
  const auto dash = baseModel.find('-');
  if (dash != std::string::npos) {
    record.base_model = baseModel.substr(0, dash);
    record.output_locale = baseModel;
    return;
  }
  record.base_model = baseModel;
}

void announceBaseModel(const std::string& baseModel) {
  std::printf("Set global locale to base_model value: %s\n", baseModel.c_str());
  VoroAPI::log->printToLog("Using base model '%s'\n", baseModel.c_str());
}

}  // namespace

AsrProviderInitParams* get_asr_init_params(const TarrowOptions& options, SettingsContext& context) {
  const std::string engine = options.engine.value_or("watson");
  AsrProviderInitParams* record = nullptr;
  if (engine == "watson") {
    record = get_watson_init_params(options, context);
  } else if (engine == "speechmatics") {
    record = get_speechmatics_init_params(options, context);
  } else if (engine == "microsoft") {
    record = get_microsoft_init_params(options, context);
  } else if (engine == "google-translate" || engine == "microsoft-translate" || engine == "deepl-translate") {
    record = get_translate_init_params(options, context);
    record->sEngine = engine;
  } else if (engine == "amazon-transcribe") {
    record = get_amazon_transcribe_init_params(options, context);
  } else if (engine == "rev") {
    record = get_rev_init_params(options, context);
  } else if (engine == "assemblyai") {
    record = get_assembly_ai_init_params(options, context);
  } else {
    // On the terminal too: the log may be a file the operator is not reading.
    const std::string line = "Unknown engine name '" + shownEngineValue(engine) + "'; the engines are " +
                             engineNameList() + "\n";
    SettingsFailure failure;
    failure.printed = line;
    failure.logged = line;
    context.stop(failure);
  }
  record->bAudioEvents = options.audio_events;
  record->bMusicEvents = options.music_events;
  record->bApplauseEvents = options.applause_events;
  record->bLaughterEvents = options.laughter_events;
  return record;
}

WatsonInitParams* get_watson_init_params(const TarrowOptions& options, SettingsContext& context) {
  requireSecret(options, TarrowSecret::kWatsonSecretKey, context);
  auto* record = context.keep<WatsonInitParams>();
  record->sEngine = "watson";
  record->dNonFinalUseDelayMillis = 2500.0;
  record->bProfanityFilter = options.profanity_filter;

  if (options.custom_model) {
    const double weight = options.customization_weight;
    // Written so that NaN fails too.
    if (!(weight >= 0.0 && weight <= 1.0)) {
      context.stopWithLogLine("Illegal value of custom model weight parameter!\n");
    }
    record->sCustomModel = *options.custom_model;
    record->dCustomModelWeight = weight;
    VoroAPI::log->printToLog("Using custom model '%s' with weight '%f'\n", record->sCustomModel.c_str(), weight);
  }
  if (options.acoustic_model) {
    record->sAcousticModel = *options.acoustic_model;
    VoroAPI::log->printToLog("Using acoustic model '%s'\n", record->sAcousticModel.c_str());
  }
  if (!options.base_model) {
    record->sBaseModel = kWatsonDefaultBaseModel;
    setRecogniserLocales(nullptr);
  } else {
    const std::string& baseModel = *options.base_model;
    setRecogniserLocales(&baseModel);
    if (!namesWatsonModel(baseModel)) {
      context.stopWithLogLine("Unsupported language/model options provided - see the argument documentation\n");
    }
    record->sBaseModel = baseModel;
    std::printf("test - read and copied base model string %s\n", baseModel.c_str());
  }
  // The service's hosts have no built-in value.
  record->sWatsonUriBase = requireHost("TULO_WATSON_URI_BASE", WAT_OBF,
                                       "https://api.us-south.speech-to-text.watson.cloud.ibm.com/instances/ID", context,
                                       ServicePath::kWatsonInstance, {"/v1/recognize"});
  record->sTokenServiceHost = requireHost("TULO_WATSON_TOKEN_HOST", WAT_OBF, "iam.cloud.ibm.com", context,
                                          ServicePath::kNone, {"/identity/token"});
  return record;
}

SpeechmaticsInitParams* get_speechmatics_init_params(const TarrowOptions& options, SettingsContext& context) {
  auto* record = context.keep<SpeechmaticsInitParams>();
  record->sEngine = "speechmatics";
  // The option has a default, so only an empty value leaves the address out.
  if (options.sm_ip.empty()) {
    context.stopWithLogLine(DavAde::string_format(
        "Can't start a %s job without the ip address of VM/container/loadbalancer!\n",
        withServiceName(SM_OBF).c_str()));
  }
  record->bProfanityFilter = options.profanity_filter;
  record->bDisfluencyFilter = options.disfluency_filter;
  record->sm_ip = options.sm_ip;
  record->sm_type = options.sm_type;
  if (options.sm_type == "saas") requireSecret(options, TarrowSecret::kSpeechmaticsSaasAccessToken, context);

  requireFinite(options.max_delay, "max_delay", context);
  requireFinite(options.speaker_change_sensitivity, "speaker_change_sensitivity", context);
  requireFinite(options.punctuation_sensitivity, "punctuation_sensitivity", context);
  requireSpeechmaticsDelay(options.max_delay, context);
  if (options.sm_diarization) requireSpeechmaticsDiarization(options.sm_diarization_version, context);
  record->domain_lang = options.domain_lang;
  record->max_delay = options.max_delay;
  record->max_delay_mode = options.max_delay_mode;
  record->sm_diarization = options.sm_diarization;
  record->sm_diarization_version = options.sm_diarization_version;
  record->speaker_change_sensitivity = options.speaker_change_sensitivity;
  record->punctuation_sensitivity = options.punctuation_sensitivity;
  record->sm_enhanced = options.sm_enhanced;
  record->sm_confidence_log = options.sm_confidence_log;

  if (options.base_model) {
    setSpeechmaticsLanguage(*record, *options.base_model);
  } else {
    record->base_model = "en";
  }
  setRecogniserLocales(baseModelOf(options));

  if (options.additional_vocab) {
    const VocabularyFile vocabulary = readVocabulary(*options.additional_vocab, context);
    record->additional_vocab = vocabulary.bareArray ? vocabulary.entries + "\n" : vocabulary.entries;
  }
  record->using_model = options.custom_model || options.additional_vocab || options.substitution_map;
  return record;
}

MicrosoftInitParams* get_microsoft_init_params(const TarrowOptions& options, SettingsContext& context) {
  requireSecret(options, TarrowSecret::kMicrosoftSubscriptionKey, context);
  setRecogniserLocales(baseModelOf(options));
  auto* record =
      context.keep<MicrosoftInitParams>(options.base_model.value_or("en-US"), options.custom_model.has_value());
  record->sEngine = "microsoft";
  record->bProfanityFilter = options.profanity_filter;
  record->logdir = options.logdir;
  record->logprefix = options.logprefix;
  record->wordsUntilStable = 4;
  if (options.additional_vocab) {
    record->additional_vocab = readVocabulary(*options.additional_vocab, context).entries + "\n";
  }
  // The vendor's regional host has no built-in value.
  record->speechHost =
      requireHost("TULO_MICROSOFT_SPEECH_HOST", MS_OBF, "westeurope.stt.speech.microsoft.com", context,
                  ServicePath::kNone,
                  {"/speech/recognition/conversation/cognitiveservices/v1",
                   "/speech/recognition/interactive/cognitiveservices/v1",
                   "/speech/recognition/dictation/cognitiveservices/v1"});
  return record;
}

AmazonInitParams* get_amazon_transcribe_init_params(const TarrowOptions& options, SettingsContext& context) {
  requireSecret(options, TarrowSecret::kAmazonAccessKeyId, context);
  requireSecret(options, TarrowSecret::kAmazonSecretAccessKey, context);
  // Long-term keys have none; temporary ones do not sign in without it.
  (void)resolveSecret(options, TarrowSecret::kAmazonSessionToken, context.environment());
  auto* record = context.keep<AmazonInitParams>();
  record->sEngine = "amazon-transcribe";
  // The region's public endpoint unless a host is given (a private link,
  // a test service); the port only with a host of one's own.
  if (auto region = context.environment()("TULO_AMAZON_TRANSCRIBE_REGION")) {
    // It names the public endpoint's host.
    if (!isRegionName(*region)) {
      context.stopWithLogLine("Illegal value of TULO_AMAZON_TRANSCRIBE_REGION: it must be a region name such as "
                              "eu-west-1\n");
    }
    record->region = *region;
  }
  if (auto host = context.environment()("TULO_AMAZON_TRANSCRIBE_HOST")) {
    if (!isHostAndPort(*host) || host->find(':') != std::string::npos) {
      context.stopWithLogLine("Illegal value of TULO_AMAZON_TRANSCRIBE_HOST: it must be a host name (the port is "
                              "TULO_AMAZON_TRANSCRIBE_PORT)\n");
    }
    record->endpointHost = *host;
  }
  if (auto port = context.environment()("TULO_AMAZON_TRANSCRIBE_PORT")) record->port = requirePort(*port, context);
  record->dNonFinalUseDelayMillis = 3500.0;
  record->bProfanityFilter = options.profanity_filter;
  if (options.custom_model) {
    record->vocabulary = *options.custom_model;
    VoroAPI::log->printToLog("Using custom model '%s'\n", record->vocabulary.c_str());
  }
  record->languagecode = options.base_model.value_or("en-US");
  setRecogniserLocales(baseModelOf(options));
  if (options.base_model) announceBaseModel(*options.base_model);
  return record;
}

RevInitParams* get_rev_init_params(const TarrowOptions& options, SettingsContext& context) {
  requireSecret(options, TarrowSecret::kRevAccessToken, context);
  auto* record = context.keep<RevInitParams>();
  record->sEngine = "rev";
  record->bProfanityFilter = options.profanity_filter;
  record->diarization = options.sm_diarization;
  record->dNonFinalUseDelayMillis = 2500.0;
  if (options.custom_model) record->vocabulary = *options.custom_model;
  record->languagecode = options.base_model.value_or("en-US");
  setRecogniserLocales(baseModelOf(options));
  record->sStreamingHost = requireHost("TULO_REV_STREAMING_HOST", "REVWS", "api.rev.ai", context, ServicePath::kNone,
                                       {"/speechtotext/v1/stream"});
  return record;
}

AssemblyAIInitParams* get_assembly_ai_init_params(const TarrowOptions& options, SettingsContext& context) {
  requireSecret(options, TarrowSecret::kAssemblyAiAccessToken, context);
  auto* record = context.keep<AssemblyAIInitParams>();
  record->sEngine = "assemblyai";
  if (options.base_model) {
    std::locale::global(generateUtf8Locale(localeNameFor(*options.base_model)));
    announceBaseModel(*options.base_model);
  }
  // The system's default locale.
  modelDataLocale = generateUtf8Locale("");
  record->sRealtimeHost =
      requireHost("TULO_ASSEMBLYAI_REALTIME_HOST", AAI_OBF, "streaming.assemblyai.com", context, ServicePath::kNone,
                  {"/v3/ws", "/v2/realtime/ws"});
  const AssemblyAIModel& model = chooseAssemblyAIModel(options, context);
  record->sSpeechModel = model.name;
  record->bLanguageDetection = model.bLanguageDetection;
  VoroAPI::log->printToLog("%s: streaming model %s\n", AAI_OBF.c_str(), model.name);
  return record;
}
