#pragma once
// The checks that keep a client from sending a request while an earlier one
// is unanswered or that cannot succeed. They hold whether or not the
// application has a listener; the listener only hears of a refusal. Pure
// functions; any thread.

#include <memory>

#include "VoroException.h"

namespace VoroAPI {

struct SessionRequestState {
  bool bAccessCodePending = false;
  bool bCaptionControlPending = false;
  bool bActiveCaptioner = false;
};

// The results of StartCaptionControl and EndCaptionControl.
enum class CaptionControlCheck {
  kSend = 0,
  // Start: a caption-control request or an access-code change is pending.
  // End: not captioning and nothing pending.
  kRefused1 = 1,
  // Start: already captioning. End: a caption-control request is pending.
  kRefused2 = 2,
};

[[nodiscard]] CaptionControlCheck CheckStartCaptionControl(const SessionRequestState& state);
[[nodiscard]] CaptionControlCheck CheckEndCaptionControl(const SessionRequestState& state);
// True when a change may be sent: none is pending.
[[nodiscard]] bool CheckChangeAccessCode(const SessionRequestState& state);

// The exception a refusal reports; null for kSend.
[[nodiscard]] std::unique_ptr<VoroException> StartRefusalReason(CaptionControlCheck check);
[[nodiscard]] std::unique_ptr<VoroException> EndRefusalReason(CaptionControlCheck check);

}  // namespace VoroAPI
