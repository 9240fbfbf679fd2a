#include "AmazonErrorPolicy.h"


namespace {

bool has(const std::string& text, const char* key) { return text.find(key) != std::string::npos; }

using Rule = void (*)(const AmzErrorContext&, AmzErrorDecision&);

void onServiceUnavailable(const AmzErrorContext& c, AmzErrorDecision& d) {
  d.serviceUnavailCount += 1;
  d.logLines.push_back("AMZWS: Unavailable Exception!\n");
  if (d.serviceUnavailCount > kAmzMaxServiceUnavailable && c.unavailableForSeconds >= kAmzUnavailableEndsAfterSeconds) {
    d.packet->asrStatus("Service Unavailable, try later or contact support")
        ->errorReason("Service Unavailable", true);
    d.exitCode = kAmzExitByMultipleRestart;
    d.suggestShutdown = true;
  }
}

void onLimitExceeded(const AmzErrorContext& c, AmzErrorDecision& d) {
  d.logLines.push_back("AMZWS: LimitExceededException: '" + c.errorText + "'\n");
  if (c.runTimeSeconds > kAmzLimitRefreshSeconds) {
    d.asrStatus = "Refreshing connection";
    d.logLines.push_back("AMZWS: asking for a fresh socket after " + std::to_string(c.runTimeSeconds / 60) +
                         " minutes run time.\n");
  } else {
    d.packet->asrStatus("Account load problem")->errorReason("Account limits problem", true);
    d.suggestShutdown = true;
  }
}

void onUnrecognizedClient(const AmzErrorContext&, AmzErrorDecision& d) {
  d.packet->asrStatus("Account permissions problem")->errorReason("Account permissions problem", true);
  d.suggestShutdown = true;
}

void onBadRequest(const AmzErrorContext& c, AmzErrorDecision& d) {
  const std::string& text = c.errorText;
  if (has(text, "timed out")) {
    d.logLines.push_back("AMZWS: Audio source timeout. Will wait to restart link until new audio is available\n");
  } else if (has(text, "vocabulary isn't ready")) {
    d.logLines.push_back(
        "AMZWS: Selected vocabulary is being trained, it's not ready! Will continue without custom vocabulary\n");
    d.packet->usingModel("Model is not currently available")->track("Model is not currently available");
    d.dropVocabulary = true;
  } else if (has(text, "account permissions")) {
    d.logLines.push_back(
        "AMZWS: this is another way the 4-hour timeout comes up, bad request exception, account permissions. "
        "Restarting, not dropping model\n");
  } else if (c.vocabulary.empty()) {
    if (c.runTimeSeconds >= kAmzBadRequestRetrySeconds) {
      d.logLines.push_back("AMZWS: Bad request exception after " + std::to_string(c.runTimeSeconds) +
                           " seconds runtime. Will try to re-initiate\n");
    } else {
      d.suggestShutdown = true;
    }
  } else {
    d.logLines.push_back("AMZWS: Bad Request Exception: dropping custom vocabulary from request before re-try\n");
    d.packet->usingModel("There was an error using model")->track("There was an error using model");
    d.dropVocabulary = true;
  }
  d.asrStatus = "Provider request failed";
}

// Another stream took over the session id; this one is over, and the next
// starts with a fresh id.
void onConflict(const AmzErrorContext&, AmzErrorDecision& d) {
  d.logLines.push_back("AMZWS: ConflictException: a new stream took over this session; reconnecting\n");
  d.asrStatus = "Stream taken over, reconnecting";
}

void onDelayBuildup(const AmzErrorContext&, AmzErrorDecision& d) { d.asrStatus = "Delay  buildup, resyncing"; }

void onThrottling(const AmzErrorContext&, AmzErrorDecision& d) {
  d.logLines.push_back("AMZWS: Throttling exception. Account limits need to be raised!\n");
  d.packet->asrStatus("Account startup throttling, contact support")
      ->errorReason("Account startup throttling", true);
  d.exitCode = kAmzExitByFailover;
  d.suggestShutdown = true;
}

void onInvalidSignature(const AmzErrorContext&, AmzErrorDecision& d) {
  d.logLines.push_back("AMZWS: InvalidSignatureException: check secret key is correct.\n");
  d.packet->usingModel("Invalid Signature, try later or contact support")->track("InvalidSignatureException");
  d.suggestShutdown = true;
}

struct Row {
  const char* keys[2];  // a row applies when the text holds either key
  Rule apply;
};

constexpr Row kRows[] = {
    {{"ServiceUnavailableException", "InternalFailureException"}, &onServiceUnavailable},
    {{"LimitExceededException", nullptr}, &onLimitExceeded},
    {{"UnrecognizedClientException", nullptr}, &onUnrecognizedClient},
    {{"BadRequestException", nullptr}, &onBadRequest},
    {{"ConflictException", nullptr}, &onConflict},
    {{"Delay buildup", nullptr}, &onDelayBuildup},
    {{"ThrottlingException", nullptr}, &onThrottling},
    {{"InvalidSignatureException", nullptr}, &onInvalidSignature},
};

}  // namespace

AmzErrorDecision decideAmzError(const AmzErrorContext& context) {
  AmzErrorDecision d;
  d.serviceUnavailCount = context.serviceUnavailCount;
  const std::string quoted = context.errorText.size() > kAmzErrorQuoteBytes
                                 ? context.errorText.substr(0, kAmzErrorQuoteBytes) + "..."
                                 : context.errorText;
  d.logLines.push_back("AMZWS: connection error message: " + quoted + "\n");
  for (const Row& row : kRows) {
    for (const char* key : row.keys) {
      if (key != nullptr && has(context.errorText, key)) {
        row.apply(context, d);
        return d;
      }
    }
  }
  d.logLines.push_back("AMZWS: an error type not known here; the stream ends and the next waits\n");
  d.asrStatus = "Provider Error: " + quoted;
  return d;
}
