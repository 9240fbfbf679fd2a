#pragma once
// The session object of a caption encoder: receives the caption commands
// captioners send, sends responses, status, triggers and video stills,
// installs the access code's audio keys, transmits program audio with a
// watchdog that registers the UDP audio again when the relay stops
// confirming it, and buffers the audio captioners contribute.
//
// Threads: hooks and listener calls run on the connection's I/O thread.
// PushAudioFrame and the contribution reads may be called from the
// application's own threads; the watchdog's follow-up work (registration,
// status) is posted to the I/O context, never run on the caller's thread.
// The watchdog reads the connection's seconds clock (SetClock): set it
// before Open and before audio is pushed.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "AudioConfirmWatchdog.h"
#include "AudioContributionRing.h"
#include "CaptionCommandNetMessage.h"
#include "MultiServiceCaptionCommandNetMessage.h"
#include "VoroAudioCodec.h"
#include "VoroConnection.h"
#include "VoroExport.h"

namespace VoroAPI {

class VORO_API VoroEncoderConnection : public VoroConnection {
 public:
  static const int _kAudioConfirmCheckSecs = AudioConfirmWatchdog::kCheckSecs;
  static const int _kAudioConfirmPacketThreshold = static_cast<int>(AudioConfirmWatchdog::kPacketThreshold);
  static const int _kNumAudioContribChannelsSupported = AudioContributionRing::kServices;

  explicit VoroEncoderConnection(const std::string& sUserDataDirectory);
  VoroEncoderConnection(boost::asio::io_context& userIOS, const std::string& sUserDataDirectory);
  ~VoroEncoderConnection() override;

  void DoProcessAccessRespNetMsg(DavAde::NetMessage msg) override;
  void DoProcessExtendedNetMsg(DavAde::NetMessage msg) override;
  virtual void DoProcessCaptionCommandNetMsg(DavAde::CaptionCommandNetMessage msg);
  virtual void DoProcessMultiServiceCapCmdNetMsg(DavAde::MultiServiceCaptionCommandNetMessage msg);

  void SetVoroEncoderEventListener(VoroEncoderEventListener* listener);
  void SendEncoderResponse(const char* data, int len);
  void SendEncoderResponse(int nServiceNum, const char* data, int len);
  void SendEncoderStatus(const std::string& msg);
  void SendEncoderTrigger(const std::string& sKey, const std::string& sValue);
  void SendPeerTrigger(const std::string& sKey, const std::string& sValue);
  void SendVideoStillData(const std::string& sFormat, const char* data, unsigned int len);
  // cipherPayload holds 8 * ceil(plainLen / 8) bytes; returns that length.
  unsigned int EncryptVideoPayload(char* cipherPayload, const char* plainPayload, unsigned int plainLen);

  // ---- audio transmit (programs 0-5)
  bool InitRTPTransmit(unsigned int prog_num, std::shared_ptr<VoroCodecV1> _useTxCodec);
  bool InitRTPTransmit(std::shared_ptr<VoroCodecV1> _useTxCodec) { return InitRTPTransmit(0, std::move(_useTxCodec)); }
  bool InitRTPTransmit() { return InitRTPTransmit(0, nullptr); }
  void PushAudioFrame(unsigned int prog_num, const char* data, unsigned int dataSize);
  void PushAudioFrame(const char* data, unsigned int dataSize) { PushAudioFrame(0, data, dataSize); }
  void PushAudioFrame(const char* data) { PushAudioFrame(0, data, GetAudioFrameSize()); }
  unsigned int GetAudioFrameSize(unsigned int prog_num);
  unsigned int GetAudioFrameSize() { return GetAudioFrameSize(0); }
  unsigned int GetPacketTxCount(unsigned int prog_num);
  unsigned int GetPacketTxCount() { return GetPacketTxCount(0); }
  void SetHighBandwidthEncoder(bool bEnable);
  void EnableAesTransmission(bool bEnable);

  // ---- contributed audio (services 0-5)
  void EnableAudioContribution(int nChannelNum, bool bEnable, unsigned int outputSampleRate);
  void EnableAudioContribution(bool bEnable, unsigned int outputSampleRate) {
    EnableAudioContribution(0, bEnable, outputSampleRate);
  }
  size_t GetAudioContributionBufferSize(int nChannelNum) { return _contributions.BufferedSamples(nChannelNum); }
  size_t GetAudioContributionBufferSize() { return GetAudioContributionBufferSize(0); }
  std::vector<uint16_t> GetAudioContributionStreamData(int nChannelNum, size_t nMaxSamplesToGet) {
    return _contributions.Take(nChannelNum, nMaxSamplesToGet);
  }
  std::vector<uint16_t> GetAudioContributionStreamData(size_t nMaxSamplesToGet) {
    return GetAudioContributionStreamData(0, nMaxSamplesToGet);
  }

  // For tests and status displays.
  const AudioConfirmWatchdog& Watchdog() const { return _watchdog; }
  bool bAesInUse() const { return _bAllowAesTransmission && _bHaveAesKey; }

 protected:
  void InitEncVars();
  void OnAudioConfirm(DavAde::NetMessage& msg);
  void OnListenStatus(DavAde::NetMessage& msg);
  void OnProxyOrder(DavAde::NetMessage& msg);
  void OnAudioContribution(DavAde::NetMessage& msg);
  void ReRegisterUnconfirmedAudio(unsigned int prog_num);

  VoroEncoderEventListener* _vencl = nullptr;
  AudioConfirmWatchdog _watchdog;
  std::array<std::shared_ptr<VoroCodecV1>, kNumAudioPrograms> _txCodec;
  int _nVideoSeq = 0;
  bool _bAllowAesTransmission = true;
  bool _bHaveAesKey = false;
  AudioContributionRing _contributions;
};

}  // namespace VoroAPI
