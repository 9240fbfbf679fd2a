// The protocol both Speechmatics recognisers share: the exact start and
// end-of-stream messages, how a settings record is applied, and the error
// table with its precedence, codes and exit codes.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SpeechmaticsErrors.h"
#include "SpeechmaticsProtocol.h"
#include "SpeechmaticsTestLog.h"

namespace {

using D = SpeechmaticsDeployment;

// Begins with a fresh settings record each time, so the result holds the built-in defaults plus
// what the parameters change, and nothing from an earlier case.
SpeechmaticsSettings Applied(const SpeechmaticsInitParams& params, D deployment) {
  SpeechmaticsSettings s;
  applySpeechmaticsSettings(s, &params, 0, deployment);
  return s;
}

Json::Value Parse(const std::string& text) {
  Json::Value v;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  // EXPECT is used because ASSERT cannot return from a function that yields a value. Both the
  // parser's complaint and the text are printed, since the text is built at run time.
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors << "\n" << text;
  return v;
}

class SpeechmaticsProtocolTest : public testing::Test {
 protected:
  // No call is handed this object, yet the tests find in it what the protocol functions log.
  sm_test::RecordingLog _log;
};

TEST_F(SpeechmaticsProtocolTest, StartMessagesAreExact) {
  // Each case changes a default parameter record and gives the whole message expected from it. The
  // comparison is by text, so member order and number format count as well.
  struct Case {
    const char* name;
    D deployment;
    std::function<void(SpeechmaticsInitParams&)> change;
    std::string expected;
  };
  // Numbers are written with six decimals, so 3.5 appears as 3.500000. With the same defaults the
  // hosted message also carries max_delay_mode, punctuation_overrides and audio_events_config,
  // which the on-premises message leaves out.
  const Case kCases[] = {
      {"hosted, every default", D::kHosted, [](SpeechmaticsInitParams&) {},
       R"({"message": "StartRecognition","audio_format": {"type":"raw","encoding":"pcm_s16le","sample_rate":16000},)"
       R"("transcription_config": {"language": "en","additional_vocab": [],"transcript_filtering_config": )"
       R"({"remove_disfluencies": true},"max_delay": 3.500000,"max_delay_mode": "flexible",)"
       R"("punctuation_overrides": {"permitted_marks": ["all"],"sensitivity": 0.500000}},"audio_events_config": {}})"},
      {"on premises, every default", D::kOnPremises, [](SpeechmaticsInitParams&) {},
       R"({"message": "StartRecognition","audio_format": {"type":"raw","encoding":"pcm_s16le","sample_rate":16000},)"
       R"("transcription_config": {"language": "en","additional_vocab": [],"transcript_filtering_config": )"
       R"({"remove_disfluencies": true},"max_delay": 3.500000}})"},
      {"on premises, everything it sends", D::kOnPremises,
       [](SpeechmaticsInitParams& p) {
         // The model name is sent as "language", and domain_lang below as "domain".
         p.base_model = "es";
         p.domain_lang = "finance";
         // The vocabulary is already JSON and goes in as it stands, as an array. Quoted like the
         // other strings, it would arrive as text.
         p.additional_vocab = R"([{"content":"Voro","sounds_like":["vo ro"]}])";
         p.bDisfluencyFilter = false;
         p.output_locale = "es-MX";
         p.max_delay = 2.25;
         p.sm_diarization = true;
         // This mode is the one that also sends speaker_change_sensitivity. The speaker mode in
         // the next case sends "diarization" alone.
         p.sm_diarization_version = "speaker_change";
         p.speaker_change_sensitivity = 0.7;
         // This flag becomes the "operating_point" member, which is absent from the messages that
         // leave it unset.
         p.sm_enhanced = true;
       },
       R"({"message": "StartRecognition","audio_format": {"type":"raw","encoding":"pcm_s16le","sample_rate":16000},)"
       R"("transcription_config": {"language": "es","domain": "finance",)"
       R"("additional_vocab": [{"content":"Voro","sounds_like":["vo ro"]}],"transcript_filtering_config": )"
       R"({"remove_disfluencies": false},"output_locale": "es-MX","max_delay": 2.250000,)"
       R"("diarization": "speaker_change","speaker_change_sensitivity": 0.700000,"operating_point": "enhanced"}})"},
      {"hosted, fixed delay, speaker diarization, punctuation sensitivity", D::kHosted,
       [](SpeechmaticsInitParams& p) {
         p.max_delay_mode = "fixed";
         p.sm_diarization = true;
         p.sm_diarization_version = "speaker";
         // Only the hosted message uses this value. It replaces the default 0.500000 inside
         // punctuation_overrides, while the permitted marks stay "all".
         p.punctuation_sensitivity = 0.25;
       },
       R"({"message": "StartRecognition","audio_format": {"type":"raw","encoding":"pcm_s16le","sample_rate":16000},)"
       R"("transcription_config": {"language": "en","additional_vocab": [],"transcript_filtering_config": )"
       R"({"remove_disfluencies": true},"max_delay": 3.500000,"max_delay_mode": "fixed",)"
       R"("diarization": "speaker","punctuation_overrides": {"permitted_marks": ["all"],"sensitivity": 0.250000}},)"
       R"("audio_events_config": {}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SpeechmaticsInitParams params;
    c.change(params);
    // The deployment is needed twice: it decides which parameters are taken over, and then which
    // members are written.
    const std::string text = buildSpeechmaticsStartMessage(Applied(params, c.deployment), c.deployment);
    EXPECT_EQ(text, c.expected);
    // An exact match would also accept a typing error made both here and in the builder, so the
    // text must parse as well.
    EXPECT_TRUE(Parse(text).isObject());
  }
}

TEST_F(SpeechmaticsProtocolTest, SettingsKeepTheirDefaultsWhereTheRecordSaysNothing) {
  // Each case makes one or two changes and checks the single setting they affect. It looks at the
  // settings record, before any message is built.
  struct Case {
    const char* name;
    D deployment;
    std::function<void(SpeechmaticsInitParams&)> change;
    std::function<void(const SpeechmaticsSettings&)> check;
  };
  // Zero and an empty string count as not given, so the default stays. The delay mode is compared
  // with its case, so "FIXED" is not "fixed" and the default "flexible" stays too.
  const Case kCases[] = {
      {"max_delay 0 keeps 3.5", D::kHosted, [](SpeechmaticsInitParams& p) { p.max_delay = 0; },
       [](const SpeechmaticsSettings& s) { EXPECT_EQ(s._max_delay, 3.5); }},
      {"FIXED in capitals keeps flexible", D::kHosted, [](SpeechmaticsInitParams& p) { p.max_delay_mode = "FIXED"; },
       [](const SpeechmaticsSettings& s) { EXPECT_EQ(s._max_delay_mode, "flexible"); }},
      {"empty vocabulary keeps []", D::kOnPremises, [](SpeechmaticsInitParams& p) { p.additional_vocab = ""; },
       [](const SpeechmaticsSettings& s) { EXPECT_EQ(s._additional_vocab, "[]"); }},
      {"an address with a port", D::kOnPremises, [](SpeechmaticsInitParams& p) { p.sm_ip = "10.0.0.5:9001"; },
       [](const SpeechmaticsSettings& s) {
         // The port in the address is what sets this flag. The address is kept whole, port
         // included, so whoever connects has to split it.
         EXPECT_TRUE(s._isTuloLocal);
         EXPECT_EQ(s._sm_ip, "10.0.0.5:9001");
       }},
      {"an address without a port", D::kOnPremises, [](SpeechmaticsInitParams& p) { p.sm_ip = "asr.local"; },
       [](const SpeechmaticsSettings& s) { EXPECT_FALSE(s._isTuloLocal); }},
      {"diarization off sends no mode", D::kOnPremises,
       [](SpeechmaticsInitParams& p) { p.sm_diarization_version = "speaker"; },
       [](const SpeechmaticsSettings& s) { EXPECT_EQ(s._diarization, ""); }},
      {"hosted takes the output locale for English", D::kHosted,
       [](SpeechmaticsInitParams& p) { p.output_locale = "en-GB"; },
       [](const SpeechmaticsSettings& s) { EXPECT_EQ(s._output_locale, "en-GB"); }},
      {"hosted leaves it for French", D::kHosted,
       [](SpeechmaticsInitParams& p) {
         // The same French pair is used for both deployments. Hosted drops the locale for French
         // though it takes one for English, while on premises passes it on.
         p.base_model = "fr";
         p.output_locale = "fr-CA";
       },
       [](const SpeechmaticsSettings& s) { EXPECT_EQ(s._output_locale, ""); }},
      {"on premises takes it for French", D::kOnPremises,
       [](SpeechmaticsInitParams& p) {
         p.base_model = "fr";
         p.output_locale = "fr-CA";
       },
       [](const SpeechmaticsSettings& s) { EXPECT_EQ(s._output_locale, "fr-CA"); }},
      {"on premises ignores punctuation sensitivity", D::kOnPremises,
       [](SpeechmaticsInitParams& p) { p.punctuation_sensitivity = 0.9; },
       [](const SpeechmaticsSettings& s) { EXPECT_EQ(s._punctuation_sensitivity, 0.5); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SpeechmaticsInitParams params;
    c.change(params);
    c.check(Applied(params, c.deployment));
  }
}

// Diarization is switched on in every case, so what differs comes from the mode alone.
TEST_F(SpeechmaticsProtocolTest, DiarizationMembersFollowTheMode) {
  struct Case {
    const char* mode;
    bool bDiarization;
    bool bSensitivity;
  };
  // Modes must match exactly: "speaker_change_v2" begins like a known one but sends neither
  // member. An unknown or empty mode leaves diarization out of the message altogether, even though
  // it was asked for.
  const Case kCases[] = {
      {"speaker", true, false},
      {"speaker_change", true, true},
      {"speaker_change_v2", false, false},
      {"channel", false, false},
      {"", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    SpeechmaticsInitParams params;
    params.sm_diarization = true;
    params.sm_diarization_version = c.mode;
    // The message is parsed, not searched, because "speaker_change" is both a possible value and
    // the beginning of a member name.
    const Json::Value config =
        Parse(buildSpeechmaticsStartMessage(Applied(params, D::kHosted), D::kHosted))["transcription_config"];
    EXPECT_EQ(config.isMember("diarization"), c.bDiarization);
    EXPECT_EQ(config.isMember("speaker_change_sensitivity"), c.bSensitivity);
  }
}

TEST_F(SpeechmaticsProtocolTest, StringSettingsCannotBreakTheMessage) {
  SpeechmaticsInitParams params;
  // Put in without escaping, this value would close the language string and add a member "extra"
  // of its own, and the message would still be valid JSON. Parsing alone would not notice, hence
  // the checks on the members.
  params.base_model = R"(en", "extra": "x)";
  // This is a, one backslash and b. Left unescaped, JSON would read the pair \b as a backspace, so
  // the value would change without any parse error.
  params.domain_lang = "a\\b";
  const Json::Value v = Parse(buildSpeechmaticsStartMessage(Applied(params, D::kOnPremises), D::kOnPremises));
  EXPECT_EQ(v["transcription_config"]["language"].asString(), params.base_model);
  EXPECT_EQ(v["transcription_config"]["domain"].asString(), "a\\b");
  EXPECT_FALSE(v["transcription_config"].isMember("extra"));
}

TEST_F(SpeechmaticsProtocolTest, EndOfStreamNamesTheLastFrame) {
  EXPECT_EQ(buildSpeechmaticsEndOfStream(0), R"({"message": "EndOfStream","last_seq_no": 0})");
  EXPECT_EQ(buildSpeechmaticsEndOfStream(1234), R"({"message": "EndOfStream","last_seq_no": 1234})");
  // The largest 32-bit unsigned number must be written in full; formatted as signed it would come
  // out as -1.
  EXPECT_EQ(buildSpeechmaticsEndOfStream(4294967295u), R"({"message": "EndOfStream","last_seq_no": 4294967295})");
}

// The error texts as the results build them: "type(code): reason on seq".
std::string ErrorText(const std::string& type, const std::string& reason = "") {
  // The code is fixed at 0 and the sequence number at -1. For example, "job_error" with "bad
  // field: invalid_config" gives "job_error(0): bad field: invalid_config on -1" and a line end.
  return type + "(0): " + reason + " on -1\n";
}

TEST_F(SpeechmaticsProtocolTest, ErrorTableDecidesByTheFirstTypeFound) {
  // The two type columns hold the row each deployment should find, or null for none. The code is
  // shared by both, while the exit code and bHostedReports concern the hosted recogniser only.
  struct Case {
    std::string text;
    const char* onPremType;  // null: not an error the recogniser reports
    const char* hostedType;
    asr_error_code code;
    program_exit_code hostedExit;  // SUCCESS: none requested
    bool bHostedReports;
    // The service ended the session: only logged, by both.
    bool bSessionEnd = false;
  };
  // A type is looked for anywhere in the text, the reason included, and the order of the table
  // decides, not the position in the text. "job_error" with "invalid_config" in its reason is
  // therefore an invalid_config, while "buffer_error" with "unknown_error" in its reason stays a
  // buffer_error. The quota, time limit and duration limit types are found for hosted only.
  const Case kCases[] = {
      {ErrorText("invalid_message"), "invalid_message", "invalid_message", ERROR_INVALID_PARAMS,
       RECOVERY_BY_FAILOVER, true},
      {ErrorText("invalid_model", "language xx not supported"), "invalid_model", "invalid_model",
       ERROR_INVALID_PARAMS, RECOVERY_BY_FAILOVER, true},
      {ErrorText("job_error", "bad field: invalid_config"), "invalid_config", "invalid_config", ERROR_INVALID_PARAMS,
       RECOVERY_BY_FAILOVER, true},
      {ErrorText("invalid_language", "xx"), "invalid_language", "invalid_language", ERROR_INVALID_PARAMS,
       RECOVERY_BY_FAILOVER, true},
      {ErrorText("idle_timeout", "no audio for an hour"), "idle_timeout", "idle_timeout", ERROR_GENERAL, SUCCESS,
       false, true},
      {ErrorText("session_timeout"), "session_timeout", "session_timeout", ERROR_GENERAL, SUCCESS, false, true},
      {ErrorText("session_transfer"), "session_transfer", "session_transfer", ERROR_GENERAL, SUCCESS, false, true},
      {ErrorText("invalid_audio_type"), "invalid_audio_type", "invalid_audio_type", ERROR_INVALID_PARAMS,
       RECOVERY_BY_FAILOVER, true},
      {ErrorText("invalid_output_format"), "invalid_output_format", "invalid_output_format", ERROR_INVALID_PARAMS,
       RECOVERY_BY_FAILOVER, true},
      {ErrorText("not_authorised"), "not_authorised", "not_authorised", ERROR_NO_AUTHENTICATE, RECOVERY_BY_FAILOVER,
       true},
      {ErrorText("insufficient_funds"), "insufficient_funds", "insufficient_funds", ERROR_NO_AUTHENTICATE,
       RECOVERY_BY_FAILOVER, true},
      {ErrorText("not_allowed"), "not_allowed", "not_allowed", ERROR_NO_AUTHENTICATE, RECOVERY_BY_FAILOVER, true},
      {ErrorText("job_error"), "job_error", "job_error", ERROR_GENERAL, RECOVERY, true},
      {ErrorText("data_error"), "data_error", "data_error", ERROR_GENERAL, RECOVERY, true},
      {ErrorText("buffer_error"), "buffer_error", "buffer_error", ERROR_GENERAL, RECOVERY, true},
      {ErrorText("protocol_error"), "protocol_error", "protocol_error", ERROR_GENERAL, SUCCESS, false},
      {ErrorText("quota_exceeded"), nullptr, "quota_exceeded", ERROR_FULL, RECOVERY_BY_FAILOVER, true},
      {ErrorText("timelimit_exceeded"), nullptr, "timelimit_exceeded", ERROR_GENERAL, RECOVERY_BY_FAILOVER, true},
      {ErrorText("unknown_error"), "unknown_error", "unknown_error", ERROR_GENERAL, RECOVERY, true},
      {ErrorText("duration_limit_exceeded"), nullptr, "duration_limit_exceeded", ERROR_GENERAL,
       RECOVERY_BY_FAILOVER, true},
      {ErrorText("buffer_error", "then unknown_error"), "buffer_error", "buffer_error", ERROR_GENERAL, RECOVERY,
       true},
      {ErrorText("some_new_type"), nullptr, nullptr, ERROR_GENERAL, SUCCESS, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const SpeechmaticsErrorType* onPrem = findSpeechmaticsErrorType(c.text, D::kOnPremises);
    const SpeechmaticsErrorType* hosted = findSpeechmaticsErrorType(c.text, D::kHosted);
    // Null becomes "none" on both sides, so a missing row is compared like any other value and is
    // never dereferenced.
    EXPECT_EQ(onPrem ? std::string(onPrem->type) : "none", c.onPremType ? c.onPremType : "none");
    EXPECT_EQ(hosted ? std::string(hosted->type) : "none", c.hostedType ? c.hostedType : "none");
    // The columns are read from the hosted row because it exists for every type in the list but
    // the unknown one. The on-premises code is checked further down, through the handler.
    if (hosted != nullptr) {
      EXPECT_EQ(hosted->code, c.code);
      EXPECT_EQ(hosted->hostedExitCode, c.hostedExit);
    }

    for (const D d : {D::kOnPremises, D::kHosted}) {
      const bool bHosted = d == D::kHosted;
      SCOPED_TRACE(bHosted ? "hosted" : "on premises");
      // The same text is reported once for each deployment, so the first run's lines and packets
      // must be gone before the second is checked.
      _log.clear();
      std::vector<std::pair<asr_error_code, size_t>> calls;
      // The handler receives the code by reference; a copy is stored, so the check does not depend
      // on that variable after the call.
      const error_handler_type handler = [&](asr_error_code& code, size_t channel) {
        calls.emplace_back(code, channel);
      };
      // Finding a row is not the same as reporting it. "idle_timeout" has a row in both tables but
      // ends only the session, so neither reports it; "protocol_error" is reported on premises but
      // not by hosted.
      const bool bExpected = !c.bSessionEnd && (bHosted ? c.bHostedReports : c.onPremType != nullptr);
      EXPECT_EQ(reportSpeechmaticsError(c.text, d, handler, 3), bExpected);
      EXPECT_TRUE(_log.contains("Sushi: connection error message: " + c.text));
      // This compares two truth values, so it also demands that the line is absent for every type
      // that does not end the session.
      EXPECT_EQ(_log.contains(std::string("Sushi: the service ended the session (") +
                              (c.hostedType ? c.hostedType : "") + "); the next audio starts a new one\n"),
                c.bSessionEnd);
      // An ASSERT, since the checks below read the first call. A reported error must reach the
      // handler exactly once, and an unreported one not at all.
      ASSERT_EQ(calls.size(), bExpected ? 1u : 0u);
      if (bExpected) {
        EXPECT_EQ(calls[0].first, c.code);
        EXPECT_EQ(calls[0].second, 3u);
        const SpeechmaticsErrorType* row = bHosted ? hosted : onPrem;
        const std::vector<std::string> statuses = _log.packetValues("AsrStatus");
        // One text, chosen by the row for the deployment, has to appear in all three packet
        // fields. A single AsrStatus also shows that the error was not sent twice.
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_EQ(statuses[0], row->message(d));
        EXPECT_EQ(_log.packetValues("ErrorReason"), statuses);
        EXPECT_EQ(_log.packetValues("Track"), statuses);
      } else {
        // Without a report no packet may go out at all, even though the connection error line is
        // always logged.
        EXPECT_TRUE(_log.packets().empty());
      }
      // Only the hosted recogniser asks for an exit code, and only for the
      // types that carry one.
      const bool bExitAsked = bHosted && c.hostedType != nullptr && c.hostedExit != SUCCESS;
      const std::string n = std::to_string(static_cast<int>(c.hostedExit));
      // A request may be logged as an update or, depending on the code already set, as weighed by
      // priority. Either line with this number shows that it was made.
      EXPECT_EQ(_log.contains("Updated code to " + n + "\n") || _log.contains("to " + n + " (priority"), bExitAsked)
          << _log.all();
      // The line above looks only for the expected number. This one also catches a request for
      // some other code where none should be made, such as for any on-premises error.
      EXPECT_EQ(_log.contains("Updated code") || _log.contains("was rejected"), bExitAsked) << _log.all();
    }
  }
}

TEST_F(SpeechmaticsProtocolTest, NotAuthorisedSaysSoAroundTheMessage) {
  // The handler is left empty here. The error still counts as reported, and both log lines below
  // are still written.
  EXPECT_TRUE(reportSpeechmaticsError(ErrorText("not_authorised"), D::kOnPremises, {}, 0));
  EXPECT_TRUE(_log.contains("Sushi: Not Authorized!\n"));
  EXPECT_TRUE(_log.contains("Sushi: Set sErrorMessage and aec\n"));
}

}  // namespace
