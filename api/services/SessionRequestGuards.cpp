#include "SessionRequestGuards.h"

namespace VoroAPI {

CaptionControlCheck CheckStartCaptionControl(const SessionRequestState& state) {
  if (state.bCaptionControlPending || state.bAccessCodePending) {
    return CaptionControlCheck::kRefused1;
  }
  if (state.bActiveCaptioner) {
    return CaptionControlCheck::kRefused2;
  }
  return CaptionControlCheck::kSend;
}

CaptionControlCheck CheckEndCaptionControl(const SessionRequestState& state) {
  if (!state.bActiveCaptioner && !state.bCaptionControlPending) {
    return CaptionControlCheck::kRefused1;
  }
  if (state.bCaptionControlPending) {
    return CaptionControlCheck::kRefused2;
  }
  return CaptionControlCheck::kSend;
}

bool CheckChangeAccessCode(const SessionRequestState& state) { return !state.bAccessCodePending; }

std::unique_ptr<VoroException> StartRefusalReason(CaptionControlCheck check) {
  switch (check) {
    case CaptionControlCheck::kSend:
      return nullptr;
    case CaptionControlCheck::kRefused1:
      return std::make_unique<VoroOperationPendingException>();
    case CaptionControlCheck::kRefused2:
      return std::make_unique<VoroInvalidRequestException>();
  }
  return nullptr;
}

std::unique_ptr<VoroException> EndRefusalReason(CaptionControlCheck check) {
  switch (check) {
    case CaptionControlCheck::kSend:
      return nullptr;
    case CaptionControlCheck::kRefused1:
      return std::make_unique<VoroInvalidRequestException>();
    case CaptionControlCheck::kRefused2:
      return std::make_unique<VoroOperationPendingException>();
  }
  return nullptr;
}

}  // namespace VoroAPI
