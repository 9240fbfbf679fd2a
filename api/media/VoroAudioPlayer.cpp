#include "VoroAudioPlayer.h"

namespace VoroAPI {

VoroAudioPlayer::~VoroAudioPlayer() = default;

// The base player discards everything it is given.
bool VoroAudioPlayer::LoadPacket(const char*, int) { return false; }
bool VoroAudioPlayer::SetInputFormat(int, int, int) { return false; }
bool VoroAudioPlayer::BelowMaxPreload() { return false; }
bool VoroAudioPlayer::AboveMinBuffer() { return false; }
bool VoroAudioPlayer::Initialize() { return false; }
void VoroAudioPlayer::Shutdown() {}
bool VoroAudioPlayer::Reset() { return false; }

void VoroAudioPlayer::GetInputFormat(int* sampleRate, int* channels, int* sampleBits) const {
  if (sampleRate) *sampleRate = _sampleRate;
  if (channels) *channels = _channels;
  if (sampleBits) *sampleBits = _sampleBits;
}

}  // namespace VoroAPI
