#pragma once
// Makes the players and timers of a client connection; the caller owns what
// it is given. The order of the virtual operations is part of the exported
// interface.

#include <memory>

#include "VoroAudioPlayer.h"
#include "VoroAudioTimer.h"
#include "VoroExport.h"

namespace VoroAPI {

class VORO_API VoroAudioFactory {
 public:
  virtual ~VoroAudioFactory();

  // A base player, which discards everything.
  virtual std::unique_ptr<VoroAudioPlayer> MakeAudioPlayer() const;
  virtual std::unique_ptr<VoroAudioTimer> MakeAudioTimer() const = 0;
};

// The factory of this platform: its timers are POSIX timers.
class VORO_API VoroAudioFactoryLinux : public VoroAudioFactory {
 public:
  std::unique_ptr<VoroAudioTimer> MakeAudioTimer() const override;
};

}  // namespace VoroAPI
