#include "VoroAudioFactory.h"

#include "VoroPOSIXTimer.h"

namespace VoroAPI {

VoroAudioFactory::~VoroAudioFactory() = default;

std::unique_ptr<VoroAudioPlayer> VoroAudioFactory::MakeAudioPlayer() const {
  return std::make_unique<VoroAudioPlayer>();
}

std::unique_ptr<VoroAudioTimer> VoroAudioFactoryLinux::MakeAudioTimer() const {
  return std::make_unique<VoroPOSIXTimer>();
}

}  // namespace VoroAPI
