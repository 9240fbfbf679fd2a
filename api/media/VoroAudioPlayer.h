#pragma once

#include "VoroExport.h"

// The sink an application implements to receive decoded audio. The library
// keeps a player by pointer and never frees it. LoadPacket, BelowMaxPreload,
// AboveMinBuffer and Reset are called on the program's playout timer thread,
// one at a time; Initialize and Shutdown on the thread that starts or stops
// playout. The order of the virtual operations is part of the exported
// interface: add new ones only at the end.

namespace VoroAPI {

class VORO_API VoroAudioPlayer {
 public:
  VoroAudioPlayer() = default;
  virtual ~VoroAudioPlayer();

  // One frame of 16-bit PCM in the format the codec was set to.
  virtual bool LoadPacket(const char* input, int inputLen);
  virtual bool SetInputFormat(int sampleRate, int channels, int sampleBits);
  // The sink can take another frame now (the playout may lend one ahead).
  virtual bool BelowMaxPreload();
  // The sink holds enough audio to ride out a gap in the stream.
  virtual bool AboveMinBuffer();
  virtual bool Initialize();
  virtual void Shutdown();
  // The program's reception restarts.
  virtual bool Reset();

  void GetInputFormat(int* sampleRate, int* channels, int* sampleBits) const;

 protected:
  int _sampleRate = 0;
  int _channels = 0;
  int _sampleBits = 0;
};

}  // namespace VoroAPI
