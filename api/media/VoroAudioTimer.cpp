#include "VoroAudioTimer.h"

namespace VoroAPI {

VoroAudioTimer::~VoroAudioTimer() = default;

bool VoroAudioTimer::Initialize(int, VoroTimerFunc, void*) { return false; }
bool VoroAudioTimer::StartTimer() { return false; }
bool VoroAudioTimer::StopTimer() { return false; }

}  // namespace VoroAPI
