#pragma once
// What the streaming recogniser does about one error text: a service
// exception ("type:text"), a broken frame, or a late final result. Pure: it
// decides, the recogniser applies (under its lock, on the I/O thread).
//
// Rows are tried in order and the first whose key occurs in the text
// applies; they cover the exception union of the service's result stream
// (BadRequest, Conflict, InternalFailure, LimitExceeded,
// ServiceUnavailable) and the handshake's own. A type not in the table is
// logged with its text and ends only the stream, never the job. Status
// texts name no company but the service's code word.

#include <cstdint>
#include <string>
#include <vector>

#include "DroverPacket.h"

struct AmzErrorContext {
  std::string errorText;
  // Whole seconds of audio sent on this connection; 0 before any.
  uint64_t runTimeSeconds = 0;
  // The custom vocabulary still in use (empty: none).
  std::string vocabulary;
  // Service-unavailable errors in a row before this one, and the seconds
  // since the first of them.
  int serviceUnavailCount = 0;
  uint64_t unavailableForSeconds = 0;
};

struct AmzErrorDecision {
  std::vector<std::string> logLines;  // finished lines, in order
  // Sent as one status packet unless it holds nothing but its type.
  DroverPacket::Ptr packet = DroverPacket::create();
  // For the de-duplicated status text; empty: none.
  std::string asrStatus;
  int serviceUnavailCount = 0;
  bool dropVocabulary = false;
  // Exit code to ask for before the stop (101 or 102); 0: none.
  int exitCode = 0;
  // Ask the engine to stop.
  bool suggestShutdown = false;
};

[[nodiscard]] AmzErrorDecision decideAmzError(const AmzErrorContext& context);

inline constexpr int kAmzExitByFailover = 101;        // the account was refused
inline constexpr int kAmzExitByMultipleRestart = 102;  // the service stays unavailable
// Unavailable errors in a row beyond which the engine stops, once they have
// lasted kAmzUnavailableEndsAfterSeconds: a brief incident is waited out.
inline constexpr int kAmzMaxServiceUnavailable = 2;
inline constexpr uint64_t kAmzUnavailableEndsAfterSeconds = 180;
// The most of a service's error text that one log line quotes.
inline constexpr size_t kAmzErrorQuoteBytes = 200;
// Seconds of audio on a connection beyond which a limit error only refreshes.
inline constexpr uint64_t kAmzLimitRefreshSeconds = 3600;
// Seconds of audio on a connection from which a bad request without
// vocabulary is retried rather than fatal.
inline constexpr uint64_t kAmzBadRequestRetrySeconds = 61;
