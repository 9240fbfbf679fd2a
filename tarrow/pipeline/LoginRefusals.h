// The caption service's refusals that waiting cannot mend: the log-in's
// credentials (or a pub.key that is not the server's current key, which the
// server cannot tell from a wrong password), no readable pub.key, a TLS
// certificate that is not trusted or not for the server's name. The engine
// object keeps its spaced attempts for them, says each on the terminal and
// to the supervisor, and ends with status 1 after a few in a row. Engine
// thread only.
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

// What the operator can change: the settings and files that each refusal names.
[[nodiscard]] std::string RefusalRemedy(RefusalKind kind);

class LoginRefusals {
 public:
  // The attempts made before the engine gives up.
  static constexpr int kAttempts = 3;

  // Counts a refusal; true when it was the last attempt.
  [[nodiscard]] bool Count(RefusalKind kind);
  // A connection came up: the count starts again.
  void Reset() { _nInARow = 0; }
  [[nodiscard]] int inARow() const { return _nInARow; }

 private:
  int _nInARow = 0;
};
