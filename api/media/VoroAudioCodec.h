#pragma once
// The audio codec family of the client library. A codec turns one RTP
// payload into 16-bit PCM in its output format and back; it keeps per-
// instance state and is used by one thread at a time (the program's playout
// thread, or an encoder's transmit thread). The order of the virtual
// operations is part of the exported interface: add new ones only at the end.

#include "UpsamplingFilters.h"
#include "VoroExport.h"

namespace VoroAPI {

class VORO_API VoroAudioCodec {
 public:
  VoroAudioCodec() = default;
  VoroAudioCodec(const VoroAudioCodec&) = delete;
  VoroAudioCodec& operator=(const VoroAudioCodec&) = delete;
  virtual ~VoroAudioCodec();

  // Bytes of PCM that one decoded frame fills.
  virtual int GetOutputFrameSize();
  virtual bool SetOutputFormat(int sampleRate, int channels, int sampleBits);
  virtual void GetOutputFormat(int* sampleRate, int* channels, int* sampleBits);
  // Bytes of PCM that one encoded frame takes.
  virtual int GetTxFrameInputBytes();
  // 98 for Opus under DES, 99 for Opus under AES-GCM, -1 for none.
  virtual int GetRtpPayloadType();

 protected:
  int _sampleRate = 0;
  int _channels = 0;
  int _sampleBits = 0;
};

// Framing and the x3 up-sampler (16 kHz to 48 kHz). A bare VoroCodecV1 has
// no coder: it decodes nothing and only carries an output format, which the
// playout hands on to the decoder it swaps in.
class VORO_API VoroCodecV1 : public VoroAudioCodec {
 public:
  explicit VoroCodecV1(bool fixedPoint);
  ~VoroCodecV1() override;

  int GetOutputFrameSize() override;
  // 48000 or 16000 Hz, 1 or 2 channels, 16 bits; anything else is refused.
  bool SetOutputFormat(int sampleRate, int channels, int sampleBits) override;
  int GetTxFrameInputBytes() override;

  // in: one payload; out: GetOutputFrameSize() bytes of room.
  virtual bool DecodePacket(const char* in, int len, char* out, int* outLen);
  // pcm: GetTxFrameInputBytes() bytes; out: 4 bytes of room for the sender
  // id, then the frame (at most 200 bytes). False on a coder error.
  virtual bool EncodePacket(const char* pcm, int len, char* out, int* outLen);

  void init();
  void SetHighBandwidthEncoder(bool bHighBandwidth);

 protected:
  virtual void _resampleFloat(const float* in, int n, short* out, int* count);
  virtual void _resampleFixed(const short* in, int n, short* out, int* count);
  virtual void _setEncoderBandwidth(bool bHighBandwidth);
  virtual int _getEncoderFrameSize();
  virtual int _getDecoderFrameSize();
  virtual void _initCodec(bool fixedPoint, bool highBandwidth);
  virtual void _destroyCodec();
  virtual bool _decompressFloat(const char* in, int len, float* pcm);
  virtual bool _decompressFixed(const char* in, int len, short* pcm);
  virtual bool _compressFloat(const short* pcm, int len, char* out, int* outLen);
  virtual bool _compressFixed(const short* pcm, int len, char* out, int* outLen);

  void _initFilter();
  void _destroyFilter();
  int _getResampleRate() const { return _resampleRate; }

  bool _bHighBandwidthEncode = false;
  bool _bFixedPoint = true;
  int _decoderFrameSize = 0;
  int _encoderFrameSize = 0;
  iir_filter* _floatFilter = nullptr;
  merged_biquad_series* _fixedFilter = nullptr;
  int _resampleRate = 3;
};

}  // namespace VoroAPI
