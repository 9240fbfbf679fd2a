#pragma once
// The service's error types as both Speechmatics recognisers answer them:
// which types end the job, with which message, error code and (hosted
// recogniser) exit code. The first type of the table found anywhere in an
// error text decides, so a "job_error" whose reason names "invalid_config"
// counts as "invalid_config". The types are those of the service's current
// real-time API; the session-end types ("idle_timeout" and the like) are
// followed by the service's close and only logged: the next audio opens a
// new session.
//
// reportSpeechmaticsError runs on the thread that read the error (the I/O
// thread); the error handler it calls is the track's.

#include <cstddef>
#include <string>

#include "AsrProvider.h"
#include "ExitCodes.h"
#include "SpeechmaticsProtocol.h"

struct SpeechmaticsErrorType {
  const char* type;
  // Null where that recogniser does not end the job on this type: a hosted
  // "protocol_error" is logged only.
  const char* onPremisesMessage;
  const char* hostedMessage;
  asr_error_code code;
  // The hosted recogniser's exit code request; SUCCESS for none.
  program_exit_code hostedExitCode;
  // Types the on-premises recogniser does not look for.
  bool bHostedOnly;
  // The service ended the session for a reason a new session mends.
  bool bSessionEnded = false;

  [[nodiscard]] const char* message(SpeechmaticsDeployment deployment) const {
    return deployment == SpeechmaticsDeployment::kHosted ? hostedMessage : onPremisesMessage;
  }
};

// The first type of the table (of those the recogniser looks for) that the
// text contains; null when none.
[[nodiscard]] const SpeechmaticsErrorType* findSpeechmaticsErrorType(const std::string& sError,
                                                                     SpeechmaticsDeployment deployment);

// Logs the error, and when its type ends the job: requests the hosted exit
// code, reports the message to the supervisor and calls the error handler
// with the type's code and the channel. True when the handler was called.
bool reportSpeechmaticsError(const std::string& sError, SpeechmaticsDeployment deployment,
                             const error_handler_type& errorHandler, size_t audioChannelIdx);
