/*
 * Turns an init record into stored settings, and those settings into the address and JSON text
 * frames of a session. applySpeechmaticsSettings lays a record over the defaults, and
 * buildSpeechmaticsStartMessage later reads nothing but the stored result, so a value must be
 * stored there to reach the service. The JSON is put together by hand with Quoted and Member,
 * which fixes the member order and the number format. The deployment argument decides which
 * settings are taken over and which members are written.
 */
#include "SpeechmaticsProtocol.h"

#include <json/writer.h>

#include <charconv>
#include <iostream>

#include "DroverPacket.h"
#include "LogPrint.h"
#include "ProviderCodeWords.h"

namespace {

// "%f" without the C locale's say in the decimal mark.
std::string SixDecimals(double value) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
  // to_chars writes no terminating null, so the string has to end at the pointer it returns. 3.5
  // gives 3.500000.
  return std::string(buf, r.ptr);
}

// The result brings its own quotation marks, so callers add none. The text is read up to its first
// null character.
std::string Quoted(const std::string& text) { return Json::valueToQuotedString(text.c_str()); }

// One member with the blank after its colon.
std::string Member(const char* name, const std::string& value) {
  // The value goes in as it is: strings must have passed through Quoted, while numbers, flags and
  // nested objects must not.
  return std::string("\"") + name + "\": " + value;
}

}  // namespace

const char* sws_status_name(sws_status_type status) {
  switch (status) {
    case sws_status_type::SWS_IDLE:
      return "IDLE";
    case sws_status_type::SWS_FAILED:
      return "FAILED";
    case sws_status_type::SWS_RESTARTING:
      return "RESTARTING";
    case sws_status_type::SWS_CONNECTING:
      return "CONNECTING";
    case sws_status_type::SWS_CONNECTED:
      return "CONNECTED";
    case sws_status_type::SWS_READY:
      return "READY";
  }
  // Reached only by a value outside the enum. Having no default case lets compilers warn when a
  // new state is missing above.
  return "?";
}

// An empty string or a zero in the record means "not given" and keeps the value already stored,
// while the flags and _sm_type are overwritten each time. A second record therefore cannot clear a
// vocabulary, locale or diarization mode set by the first.
void applySpeechmaticsSettings(SpeechmaticsSettings& s, const SpeechmaticsInitParams* p, size_t audioChannelIdx,
                               SpeechmaticsDeployment deployment) {
  const bool bHosted = deployment == SpeechmaticsDeployment::kHosted;
  std::cout << "setting provider settings" << std::endl;
  if (p == nullptr) return;
  std::cout << "retrieved provider settings" << std::endl;
  // A static flag, so it holds beyond this one recogniser, and nothing here turns it off again.
  DroverPacket::allowConfidence = true;

  s._bProfanityFilter = p->bProfanityFilter;
  if (s._bProfanityFilter) VoroAPI::log->printToLog("INFO: Removing profanity completely!\n");

  if (!p->additional_vocab.empty()) {
    s._additional_vocab = p->additional_vocab;
    if (audioChannelIdx == 0) {
      VoroAPI::log->printToLog("INFO: Using additional vocabulary\n");
      std::cout << "using additional vocabulary" << std::endl;
    }
  } else if (audioChannelIdx == 0) {
    VoroAPI::log->printToLog("INFO: Not using a additional vocabulary\n");
  }
  if (!p->sm_ip.empty()) {
    s._sm_ip = p->sm_ip;
    // A colon anywhere counts as a port: "host:9000" sets the flag, "host" clears it.
    s._isTuloLocal = s._sm_ip.find(':') != std::string::npos;
  }
  s._sm_type = p->sm_type;
  s._bDisfluencyFilter = p->bDisfluencyFilter;
  if (s._bDisfluencyFilter) VoroAPI::log->printToLog("INFO: Removing disfluency completely!\n");
  if (p->max_delay != 0) s._max_delay = p->max_delay;
  // Anything but "fixed", the empty string included, becomes "flexible", so no other mode can
  // reach the start message.
  if (bHosted) s._max_delay_mode = p->max_delay_mode == "fixed" ? "fixed" : "flexible";
  if (!p->base_model.empty()) s._base_model = p->base_model;
  if (!p->domain_lang.empty()) s._domain_lang = p->domain_lang;
  if (p->sm_diarization) {
    // Stored unchecked by value; the start message writes it only for "speaker" and
    // "speaker_change".
    s._diarization = p->sm_diarization_version;
    if (!bHosted) VoroAPI::log->printToLog("INFO: diarization set to %s\n", s._diarization.c_str());
  } else if (!bHosted) {
    VoroAPI::log->printToLog("INFO: no sip sm diarization is set!\n");
  }
  if (p->speaker_change_sensitivity != 0) s._speaker_change_sensitivity = p->speaker_change_sensitivity;
  if (bHosted && p->punctuation_sensitivity != 0) s._punctuation_sensitivity = p->punctuation_sensitivity;
  s._enhancedModel = p->sm_enhanced;
  if (s._enhancedModel) VoroAPI::log->printToLog("INFO: Enhanced model\n");
  s._confidence_log = p->sm_confidence_log;
  if (s._confidence_log) VoroAPI::log->printToLog("STATS: Speechmatics Confidence Scores \n");

  // The record's own model is tested, not the stored one, so a hosted record must name "en" or
  // "cmn" itself for its locale to be taken.
  const bool bLocaleLanguage = !bHosted || p->base_model == "en" || p->base_model == "cmn";
  if (!p->output_locale.empty() && bLocaleLanguage) {
    s._output_locale = p->output_locale;
    VoroAPI::log->printToLog("%s INFO: set locale for spelling output!\n", SM_OBF.c_str());
  }
}

// Builds the inner transcription_config first and then wraps it. The profanity filter and the
// confidence log are not sent; they act when results are read.
std::string buildSpeechmaticsStartMessage(const SpeechmaticsSettings& s, SpeechmaticsDeployment deployment) {
  const bool bHosted = deployment == SpeechmaticsDeployment::kHosted;
  std::string config = "{" + Member("language", Quoted(s._base_model));
  if (!s._domain_lang.empty()) config += "," + Member("domain", Quoted(s._domain_lang));
  config += "," + Member("additional_vocab", s._additional_vocab);
  config += "," + Member("transcript_filtering_config",
                         "{" + Member("remove_disfluencies", s._bDisfluencyFilter ? "true" : "false") + "}");
  // The service's schema wants a locale of at least one character; both
  // vendor SDKs leave the member out when there is none.
  if (!s._output_locale.empty()) config += "," + Member("output_locale", Quoted(s._output_locale));
  config += "," + Member("max_delay", SixDecimals(s._max_delay));
  if (bHosted) config += "," + Member("max_delay_mode", Quoted(s._max_delay_mode));
  if (s._diarization == "speaker" || s._diarization == "speaker_change") {
    config += "," + Member("diarization", Quoted(s._diarization));
  }
  // With plain "speaker" the sensitivity stays in the settings and is not sent.
  if (s._diarization == "speaker_change") {
    config += "," + Member("speaker_change_sensitivity", SixDecimals(s._speaker_change_sensitivity));
  }
  if (s._enhancedModel) config += "," + Member("operating_point", Quoted("enhanced"));
  if (bHosted) {
    config += "," + Member("punctuation_overrides", "{" + Member("permitted_marks", s._permitted_marks) + "," +
                                                        Member("sensitivity", SixDecimals(s._punctuation_sensitivity)) +
                                                        "}");
  }
  config += "}";

  std::string text = "{" + Member("message", Quoted("StartRecognition"));
  // Fixed, so the audio frames must match it: 16000 samples of 2 bytes make 32000 bytes a second.
  text += "," + Member("audio_format", R"({"type":"raw","encoding":"pcm_s16le","sample_rate":16000})");
  text += "," + Member("transcription_config", config);
  if (bHosted) text += "," + Member("audio_events_config", "{}");
  text += "}";
  return text;
}

// The first "/" or "?" decides, so a slash inside a query does not count as a path. After the
// scheme, "host" becomes "host/v2", "host?x=1" becomes "host/v2?x=1", and "host/v3?x=1" stays as
// it is.
std::string speechmaticsHostedUrl(const std::string& sm_ip) {
  const size_t pathOrQuery = sm_ip.find_first_of("/?");
  if (pathOrQuery == std::string::npos) return "wss://" + sm_ip + "/v2";
  if (sm_ip[pathOrQuery] == '?') return "wss://" + sm_ip.substr(0, pathOrQuery) + "/v2" + sm_ip.substr(pathOrQuery);
  return "wss://" + sm_ip;
}

// The number is written without quotes: 42 ends the frame with "last_seq_no": 42.
std::string buildSpeechmaticsEndOfStream(uint32_t lastSeqNo) {
  return "{" + Member("message", Quoted("EndOfStream")) + "," + Member("last_seq_no", std::to_string(lastSeqNo)) +
         "}";
}
