#pragma once
// The calls the Microsoft recogniser makes of the vendor's speech SDK, one
// function per SDK call, so that the recogniser is written against this
// interface and not against the SDK. The shipped backend runs the vendor's
// JavaScript SDK in a child process (MicrosoftSdkChild); tests may install
// another with setMicrosoftSpeechBackendMaker.
//
// Threads: the calls come from the recogniser's audio thread (start, write)
// and the engine's I/O thread (stop, on close), as the SDK allows. The
// backend fires the five events on threads of its own, each event once,
// in the order they happened; it stops firing before it is destroyed.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// SDK ResultReason values the recogniser tells apart.
enum class MsResultReason { RecognizingSpeech, RecognizedSpeech, NoMatch, Other };
// SDK CancellationReason.
enum class MsCancellationReason { Error, EndOfStream, Other };
// SDK ProfanityOption.
enum class MsProfanityOption { Masked, Removed, Raw };

// SDK CancellationErrorCode values, as the C++ SDK numbers them.
inline constexpr int kMsErrorNone = 0;
inline constexpr int kMsErrorAuthenticationFailure = 1;
inline constexpr int kMsErrorBadRequest = 2;
inline constexpr int kMsErrorForbidden = 4;
inline constexpr int kMsErrorConnectionFailure = 5;
inline constexpr int kMsErrorRuntimeError = 9;

// The event data of Recognizing and Recognized.
struct MsRecognitionResult {
  MsResultReason reason = MsResultReason::Other;
  std::string text;
  // In units of 100 ns.
  uint64_t offset = 0;
  uint64_t duration = 0;
  // The property SpeechServiceResponse_JsonResult; empty when absent.
  std::string jsonResult;
};

// The event data of Canceled.
struct MsCancellation {
  MsCancellationReason reason = MsCancellationReason::Other;
  int errorCode = kMsErrorNone;
  std::string errorDetails;
};

struct MsEventHandlers {
  std::function<void(const MsRecognitionResult&)> recognizing;
  std::function<void(const MsRecognitionResult&)> recognized;
  std::function<void(const MsCancellation&)> canceled;
  std::function<void(const std::string& sessionId)> sessionStarted;
  std::function<void(const std::string& sessionId)> sessionStopped;
};

class MicrosoftSpeechBackend {
 public:
  virtual ~MicrosoftSpeechBackend() = default;

  // SpeechConfig::FromEndpoint.
  virtual void configFromEndpoint(const std::string& endpoint, const std::string& subscriptionKey) = 0;
  // SpeechConfig::RequestWordLevelTimestamps.
  virtual void requestWordLevelTimestamps() = 0;
  // SpeechConfig::SetProperty(SpeechServiceResponse_StablePartialResultThreshold, value).
  virtual void setStablePartialResultThreshold(const std::string& value) = 0;
  // SpeechConfig::SetProfanity.
  virtual void setProfanity(MsProfanityOption option) = 0;
  // AudioStreamFormat::GetWaveFormatPCM, AudioInputStream::CreatePushStream
  // and AudioConfig::FromStreamInput over that stream.
  virtual void createPushStream(uint32_t samplesPerSecond, uint8_t bitsPerSample, uint8_t channels) = 0;
  // SpeechRecognizer::FromConfig with the configuration, the language and
  // the push stream's audio configuration.
  virtual void createRecognizer(const std::string& language) = 0;
  // PhraseListGrammar::FromRecognizer, then PhraseListGrammar::AddPhrase.
  virtual void createPhraseList() = 0;
  virtual void addPhrase(const std::string& phrase) = 0;
  // Connect on the Recognizing, Recognized, Canceled, SessionStarted and
  // SessionStopped signals, in that order.
  virtual void connectHandlers(MsEventHandlers handlers) = 0;
  // StartContinuousRecognitionAsync, waiting for its future.
  virtual void startContinuousRecognition() = 0;
  // StopContinuousRecognitionAsync, waiting for its future.
  virtual void stopContinuousRecognition() = 0;
  // PushAudioInputStream::Write; the bytes are copied.
  virtual void writeAudio(const uint8_t* data, size_t length) = 0;
  // PushAudioInputStream::Close: the end of the audio, after which the SDK
  // fires the last Recognized events, then Canceled (EndOfStream) and
  // SessionStopped.
  virtual void closeAudio() = 0;
};

using MicrosoftSpeechBackendMaker = std::function<std::unique_ptr<MicrosoftSpeechBackend>()>;

// Replaces the SDK child for the backends the provider factory makes (null
// puts the SDK child back). Before any track is made.
void setMicrosoftSpeechBackendMaker(MicrosoftSpeechBackendMaker maker);
// A new backend from the installed maker, else a started SDK child; null,
// with the reason logged, when the SDK child could not be started.
[[nodiscard]] std::unique_ptr<MicrosoftSpeechBackend> makeMicrosoftSpeechBackend();
