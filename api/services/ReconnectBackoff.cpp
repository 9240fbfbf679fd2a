#include "ReconnectBackoff.h"

#include <algorithm>

namespace VoroAPI {

ReconnectBackoff::ReconnectBackoff(NowFunction now) : _now(std::move(now)) {}

std::chrono::milliseconds ReconnectBackoff::NextDelay() {
  const std::chrono::milliseconds delay = _tdNextDelay;
  _tdNextDelay = std::min(kMaxDelay, _tdNextDelay * 2);
  ++_nAttempts;
  return delay;
}

void ReconnectBackoff::OnSessionEstablished() {
  _bSessionUp = true;
  _ptSessionStart = _now();
}

void ReconnectBackoff::OnSessionLost() {
  if (!_bSessionUp) {
    return;
  }
  _bSessionUp = false;
  if (_now() - _ptSessionStart >= kGoodSessionLength) {
    _tdNextDelay = kFirstDelay;
    _nAttempts = 0;
  }
}

void ReconnectBackoff::Reset() {
  _tdNextDelay = kFirstDelay;
  _nAttempts = 0;
  _bSessionUp = false;
}

}  // namespace VoroAPI
