#pragma once
// Opus at 16 kHz mono in 20 ms frames (320 samples), fixed point whatever
// the constructor is told. VoroOpusAesCodecV1 is the same codec announced
// with payload type 99, the AES-GCM transport.

#include <opus/opus.h>

#include "RtpLogLimiter.h"
#include "VoroAudioCodec.h"
#include "VoroExport.h"

namespace VoroAPI {

class VORO_API VoroOpusCodecV1 : public VoroCodecV1 {
 public:
  static constexpr int kSampleRate = 16000;
  static constexpr int kFrameSamples = 320;
  static constexpr int kMaxFrameBytes = 200;

  explicit VoroOpusCodecV1(bool fixedPoint = true);
  ~VoroOpusCodecV1() override;

  int GetRtpPayloadType() override;

 protected:
  void _setEncoderBandwidth(bool bHighBandwidth) override;
  int _getEncoderFrameSize() override;
  int _getDecoderFrameSize() override;
  void _initCodec(bool fixedPoint, bool highBandwidth) override;
  void _destroyCodec() override;
  bool _decompressFloat(const char* in, int len, float* pcm) override;
  bool _decompressFixed(const char* in, int len, short* pcm) override;
  bool _compressFloat(const short* pcm, int len, char* out, int* outLen) override;
  bool _compressFixed(const short* pcm, int len, char* out, int* outLen) override;

  OpusDecoder* _opusDecoder = nullptr;
  OpusEncoder* _opusEncoder = nullptr;
  int _opusFrameSize = 0;
  RtpLogLimiter _log;  // decode failures come from peers' packets
};

class VORO_API VoroOpusAesCodecV1 : public VoroOpusCodecV1 {
 public:
  explicit VoroOpusAesCodecV1(bool fixedPoint = true) : VoroOpusCodecV1(fixedPoint) {}
  int GetRtpPayloadType() override;
};

}  // namespace VoroAPI
