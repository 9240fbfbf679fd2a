#pragma once
// The ways a service that accepted a recogniser can end its sessions (and
// the refusals of a handshake), as one table every recogniser's tests run
// over. Each recogniser's tests say how its service does each one, in the
// service's documented shapes, or that it has no such thing; then, per
// row, 30 s of audio: at most six handshakes, the service's words in the
// log, and for a refusal the end of the job after three with the line that
// names what to fix and the error that ends the engine with 101.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AsrProvider.h"

namespace asr_test {

enum class PeerBehaviour {
  kCloseAtOnce,              // the upgrade, then a close
  kAudioThenUnknownError,    // takes the first audio, then an error of a type nobody knows
  kOneResultThenClose,       // one result, then a close 1011
  kUnaskedEndOfTranscript,   // the end of the transcript, unasked
  kRefused401,               // the handshake refused: 401
  kRefused403,               //                        403
  kModelNotFound404,         // 404 with a JSON body that comes after the headers
};

struct PeerRow {
  PeerBehaviour behaviour;
  const char* name;
};

inline constexpr PeerRow kPeerRows[] = {
    {PeerBehaviour::kCloseAtOnce, "close at once after the upgrade"},
    {PeerBehaviour::kAudioThenUnknownError, "the first audio, then an error of an unknown type"},
    {PeerBehaviour::kOneResultThenClose, "one result, then a close"},
    {PeerBehaviour::kUnaskedEndOfTranscript, "an end of transcript nobody asked for"},
    {PeerBehaviour::kRefused401, "401"},
    {PeerBehaviour::kRefused403, "403"},
    {PeerBehaviour::kModelNotFound404, "404 with a JSON body after the headers"},
};

[[nodiscard]] inline bool IsRefusal(PeerBehaviour b) {
  return b == PeerBehaviour::kRefused401 || b == PeerBehaviour::kRefused403 || b == PeerBehaviour::kModelNotFound404;
}

// What a recogniser's service does for one row, and what must follow.
struct PeerCase {
  std::string script;   // the stand-in's script (or the backend's events)
  std::string logText;  // the service's words, as the log must hold them
  // For a refusal: the track's error and a piece of the line that ends the job.
  asr_error_code error = ERROR_GENERAL;
  std::string endLine;
};

// A row that ends a session, not the job.
inline PeerCase SessionEnd(std::string script, std::string logText) {
  PeerCase c;
  c.script = std::move(script);
  c.logText = std::move(logText);
  return c;
}

inline constexpr int kWatchedSeconds = 30;
inline constexpr size_t kMostHandshakes = 6;
// Refusals that waiting cannot mend end the job after this many.
inline constexpr size_t kRefusalsThatEndTheJob = 3;

// Script pieces for the stand-in (fake_ws_server.py).
inline std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}
inline std::string SendText(const std::string& text) { return R"({"send_text": )" + Quoted(text) + "}"; }
inline std::string SendBinary(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    hex.push_back(kHex[(static_cast<unsigned char>(c) >> 4) & 0xf]);
    hex.push_back(kHex[static_cast<unsigned char>(c) & 0xf]);
  }
  return R"({"send_binary": ")" + hex + R"("})";
}
inline std::string Expect(const char* kind) { return std::string(R"({"expect": ")") + kind + R"("})"; }
inline std::string CloseWith(int code, const std::string& reason = "") {
  return R"({"close": )" + std::to_string(code) + R"(, "reason": )" + Quoted(reason) + "}";
}
// Every connection runs these steps.
inline std::string EveryConnection(const std::vector<std::string>& steps) {
  std::string out = R"({"default": [)";
  for (size_t i = 0; i < steps.size(); ++i) out += (i ? ", " : "") + steps[i];
  return out + "]}";
}

// The line a recogniser whose lines `logName` leads logs for a close
// with 1011 and `reason`.
inline std::string Closed1011(const std::string& logName, const std::string& reason) {
  return logName + ": close code: 1011 (Internal endpoint error), close reason: " + reason;
}
// Every connection closed with 1011 at once after the upgrade.
inline PeerCase CloseAtOnceCase(const std::string& logName) {
  return SessionEnd(EveryConnection({CloseWith(1011, "going down")}), Closed1011(logName, "going down"));
}

// The body the 404 rows answer with; it comes in a TLS record of its own.
inline const std::string kModelNotFoundBody = R"({"code": 404, "error": "Model en-US_NoSuchModel not found"})";
inline std::string ModelNotFoundScript() {
  return R"({"default": [{"reject": 404, "body_later": true, "content_type": "application/json", "body": )"
         R"("{\"code\": 404, \"error\": \"Model en-US_NoSuchModel not found\"}"}]})";
}
inline std::string RefusedScript(int status, const std::string& jsonBody) {
  return R"({"default": [{"reject": )" + std::to_string(status) + R"(, "content_type": "application/json", "body": )" +
         Quoted(jsonBody) + "}]}";
}
inline const char* const kCredentialsEndLine = "refused the credentials 3 times in a row";

// The refusal rows as most services answer them: a JSON body, the 404's
// after its headers. `logName` leads the recogniser's lines.
inline std::optional<PeerCase> RefusalCase(PeerBehaviour b, const std::string& logName) {
  switch (b) {
    case PeerBehaviour::kRefused401:
      return PeerCase{RefusedScript(401, R"({"code": 401, "error": "Unauthorized"})"),
                      logName + R"(: the service refused the connection: HTTP 401 Unauthorized: {"code": 401)",
                      ERROR_NO_AUTHENTICATE, kCredentialsEndLine};
    case PeerBehaviour::kRefused403:
      return PeerCase{RefusedScript(403, R"({"code": 403, "error": "Forbidden"})"),
                      logName + R"(: the service refused the connection: HTTP 403 Forbidden: {"code": 403)",
                      ERROR_NO_AUTHENTICATE, kCredentialsEndLine};
    case PeerBehaviour::kModelNotFound404:
      return PeerCase{ModelNotFoundScript(), logName + ": the service refused the connection: HTTP 404 Not Found: " +
                                                 kModelNotFoundBody,
                      ERROR_INVALID_PARAMS, "does not know the model or address asked for 3 times in a row"};
    case PeerBehaviour::kCloseAtOnce:
    case PeerBehaviour::kAudioThenUnknownError:
    case PeerBehaviour::kOneResultThenClose:
    case PeerBehaviour::kUnaskedEndOfTranscript:
      break;
  }
  return std::nullopt;
}


}  // namespace asr_test
