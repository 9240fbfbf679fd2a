#pragma once
// What both Speechmatics recognisers (on premises and hosted) share of the
// real-time protocol apart from their sockets: the settings they keep, how a
// settings record is applied to them, and the exact start and end-of-stream
// messages. No I/O beyond log lines; any thread.

#include <cstddef>
#include <cstdint>
#include <string>

#include "SpeechmaticsInitParams.h"

// Which of the two recognisers; the messages and the error table differ a
// little between them.
enum class SpeechmaticsDeployment { kOnPremises, kHosted };

// The state of a recogniser's one connection.
enum class sws_status_type {
  SWS_IDLE = 0,        // no connection; the next audio chunk starts one
  SWS_FAILED = 1,      // the last connection failed or was torn down; the next chunk starts one
  SWS_RESTARTING = 2,  // end of stream sent to reset a stalled connection (on premises)
  SWS_CONNECTING = 3,  // a connection is being opened
  SWS_CONNECTED = 4,   // open, start message sent
  SWS_READY = 5,       // the service confirmed the start; audio flows
};

[[nodiscard]] const char* sws_status_name(sws_status_type status);

// The settings a recogniser keeps, with the values it starts from.
struct SpeechmaticsSettings {
  // The address names its own port.
  bool _isTuloLocal = false;
  std::string _sm_ip;
  std::string _sm_type;
  std::string _base_model = "en";
  std::string _domain_lang;
  double _max_delay = 3.5;
  // Hosted only.
  std::string _max_delay_mode = "flexible";
  // JSON text, inserted as it is.
  std::string _additional_vocab = "[]";
  // The diarization mode sent to the service.
  std::string _diarization;
  bool _enhancedModel = false;
  double _speaker_change_sensitivity = 0.4;
  std::string _output_locale;
  // JSON text, inserted as it is.
  std::string _permitted_marks = "[\"all\"]";
  // Hosted only.
  double _punctuation_sensitivity = 0.5;
  bool _bProfanityFilter = true;
  bool _bDisfluencyFilter = true;
  bool _confidence_log = false;
};

// Applies a record the way a recogniser's constructor does (profanity flag,
// every setting, and the output locale, which the hosted recogniser takes
// only for "en" and "cmn"). Logs what it chose; channel 0 alone logs the
// vocabulary choice. A null record changes nothing.
void applySpeechmaticsSettings(SpeechmaticsSettings& settings, const SpeechmaticsInitParams* pParams,
                               size_t audioChannelIdx, SpeechmaticsDeployment deployment);

// The "StartRecognition" text frame. String values are JSON-escaped; the
// vocabulary and the permitted marks go in as their text is.
[[nodiscard]] std::string buildSpeechmaticsStartMessage(const SpeechmaticsSettings& settings,
                                                        SpeechmaticsDeployment deployment);

// The hosted service's address: "wss://" + `sm_ip`, with the service's "/v2"
// path added when `sm_ip` names none ("eu2.rt.speechmatics.com").
[[nodiscard]] std::string speechmaticsHostedUrl(const std::string& sm_ip);

// The "EndOfStream" text frame naming the last acknowledged audio frame.
[[nodiscard]] std::string buildSpeechmaticsEndOfStream(uint32_t lastSeqNo);
