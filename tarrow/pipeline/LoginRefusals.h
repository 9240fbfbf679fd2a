// The caption service's refusals of a connection: the log-in's credentials
// (or a pub.key that is not the server's current key, which the server
// cannot tell from a wrong password, nor either from its database failing),
// no readable pub.key, a TLS certificate that is not trusted or not for the
// server's name. The engine object keeps its spaced attempts for all of
// them and says each on the terminal and to the supervisor. A refused
// log-in is never the end, since it may be an outage of the server's
// database; the local faults (the key file, the certificate) end the
// engine with status 1 after a few in a row. Engine thread only.
#pragma once

#include <string>

#include "VoroResponse.h"

enum class RefusalKind {
  kNone,  // anything else: the retries go on
  kCredentials,
  kServerKey,
  kCertificate,
};

[[nodiscard]] RefusalKind ClassifyRefusal(const VoroAPI::VoroResponse& resp);

// What the operator can check or change: the settings and files that each
// refusal names.
[[nodiscard]] std::string RefusalRemedy(RefusalKind kind);

// Whether refusals of this kind in a row end the engine.
[[nodiscard]] bool RefusalEnds(RefusalKind kind);

class LoginRefusals {
 public:
  // The attempts made before a refusal that ends the engine does.
  static constexpr int kAttempts = 3;

  // Counts a refusal; true when it was the last attempt.
  [[nodiscard]] bool Count(RefusalKind kind);
  // A connection came up: the counts start again.
  void Reset() {
    _nInARow = 0;
    _nEndingInARow = 0;
  }
  // Every refusal in a row, and those among them that end the engine.
  [[nodiscard]] int inARow() const { return _nInARow; }
  [[nodiscard]] int endingInARow() const { return _nEndingInARow; }

 private:
  int _nInARow = 0;
  int _nEndingInARow = 0;
};
