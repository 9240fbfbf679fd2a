#include "SpeechmaticsErrors.h"

#include "DroverPacket.h"
#include "LogPrint.h"
#include "ProviderCodeWords.h"

namespace {

constexpr const char* kProtocolErrorMessage =
    "Message received was syntactically correct, but could not be accepted due to protocol limitations. This is "
    "usually caused by messages sent in the wrong order.";

#define SM_SAME(text) text, text

// In the order they are looked for.
constexpr SpeechmaticsErrorType kErrorTypes[] = {
    {"invalid_message", SM_SAME("The message received was not understood."), ERROR_INVALID_PARAMS,
     RECOVERY_BY_FAILOVER, false},
    {"invalid_model",
     SM_SAME("Unable to use the model for the recognition. This can happen if the language is not supported at all, "
             "or is not available for the user."),
     ERROR_INVALID_PARAMS, RECOVERY_BY_FAILOVER, false},
    {"invalid_language",
     SM_SAME("The language requested is not offered by the service, or is not available for the user."),
     ERROR_INVALID_PARAMS, RECOVERY_BY_FAILOVER, false},
    {"invalid_config", SM_SAME("The config received contains some wrong/unsupported fields."), ERROR_INVALID_PARAMS,
     RECOVERY_BY_FAILOVER, false},
    {"invalid_audio_type", SM_SAME("Audio type is not supported, is deprecated, or the audio_type is malformed."),
     ERROR_INVALID_PARAMS, RECOVERY_BY_FAILOVER, false},
    {"invalid_output_format",
     SM_SAME("Output format is not supported, is deprecated, or the output_format is malformed."),
     ERROR_INVALID_PARAMS, RECOVERY_BY_FAILOVER, false},
    {"not_authorised", SM_SAME("You are not authorised to perform this action: License is invalid."),
     ERROR_NO_AUTHENTICATE, RECOVERY_BY_FAILOVER, false},
    {"insufficient_funds",
     SM_SAME("User doesn't have enough credits or any other reason preventing the user to be charged for the job "
             "properly."),
     ERROR_NO_AUTHENTICATE, RECOVERY_BY_FAILOVER, false},
    {"not_allowed",
     SM_SAME("User is not allowed to use this message (is not allowed to perform the action the message would "
             "invoke)."),
     ERROR_NO_AUTHENTICATE, RECOVERY_BY_FAILOVER, false},
    {"job_error", SM_SAME("Unable to do any work on this job, the Worker might have timed out etc."), ERROR_GENERAL,
     RECOVERY, false},
    {"data_error",
     SM_SAME("Unable to accept the data specified - usually because there is too much data being sent at once"),
     ERROR_GENERAL, RECOVERY, false},
    {"buffer_error",
     SM_SAME("Unable to fit the data in a corresponding buffer. This can happen for clients sending the input data "
             "faster then realtime."),
     ERROR_GENERAL, RECOVERY, false},
    {"protocol_error", kProtocolErrorMessage, nullptr, ERROR_GENERAL, SUCCESS, false},
    {"quota_exceeded", nullptr, "Maximum number of concurrent connections allowed for the contract has been reached",
     ERROR_FULL, RECOVERY_BY_FAILOVER, true},
    {"timelimit_exceeded", nullptr, "Usage quota for the contract has been reached", ERROR_GENERAL,
     RECOVERY_BY_FAILOVER, true},
    // Idle for an hour, 48 hours long, or moved between the service's
    // machines without success: a closing handshake follows.
    {"idle_timeout", nullptr, nullptr, ERROR_GENERAL, SUCCESS, false, true},
    {"session_timeout", nullptr, nullptr, ERROR_GENERAL, SUCCESS, false, true},
    {"session_transfer", nullptr, nullptr, ERROR_GENERAL, SUCCESS, false, true},
    {"unknown_error", SM_SAME("An error that did not fit any other type."), ERROR_GENERAL, RECOVERY, false},
    {"duration_limit_exceeded", nullptr,
     "The maximum allowed duration of a single utterance to process has been exceeded.", ERROR_GENERAL,
     RECOVERY_BY_FAILOVER, true},
};

#undef SM_SAME

}  // namespace

const SpeechmaticsErrorType* findSpeechmaticsErrorType(const std::string& sError, SpeechmaticsDeployment deployment) {
  for (const auto& row : kErrorTypes) {
    if (row.bHostedOnly && deployment == SpeechmaticsDeployment::kOnPremises) continue;
    if (sError.find(row.type) != std::string::npos) return &row;
  }
  return nullptr;
}

bool reportSpeechmaticsError(const std::string& sError, SpeechmaticsDeployment deployment,
                             const error_handler_type& errorHandler, size_t audioChannelIdx) {
  const char* code = SM_OBF.c_str();
  VoroAPI::log->printToLog("%s: connection error message: %s\n", code, sError.c_str());
  const SpeechmaticsErrorType* row = findSpeechmaticsErrorType(sError, deployment);
  if (row == nullptr) return false;
  if (deployment == SpeechmaticsDeployment::kHosted && row->hostedExitCode != SUCCESS) {
    ExitCodes::update_exit_code(row->hostedExitCode);
  }
  if (row->bSessionEnded) {
    VoroAPI::log->printToLog("%s: the service ended the session (%s); the next audio starts a new one\n", code,
                             row->type);
    return false;
  }
  const char* message = row->message(deployment);
  if (message == nullptr) return false;
  const bool bNotAuthorised = std::string(row->type) == "not_authorised";
  if (bNotAuthorised) VoroAPI::log->printToLog("%s: Not Authorized!\n", code);
  if (bNotAuthorised) VoroAPI::log->printToLog("%s: Set sErrorMessage and aec\n", code);
  VoroAPI::log->printToLog("%s: Calling user error handler.\n", code);
  DroverPacket::create()->asrStatus(message)->errorReason(message, true)->send();
  asr_error_code errorCode = row->code;
  if (errorHandler) errorHandler(errorCode, audioChannelIdx);
  return true;
}
