#pragma once
// One audio program of a client connection (six per connection): its RTP
// socket serves both directions. It registers the socket with the relay by
// sending the relay ticket over UDP, sends encoded frames for an encoder,
// and for a listener plays out: every 20 ms a timer tick takes at most one
// packet from an adaptive jitter buffer, decodes it and hands 16-bit PCM to
// the application's player.
//
// Threads: three threads meet here. The connection's I/O thread sets keys,
// the id, the form, the relay address and the registration; the
// application's thread sends frames (SendPacket) and may set up transmit;
// the timer's thread runs the playout ticks, one at a time. One mutex
// (_sockSemaphore) is held over every send, every setter and the tick's
// work on the socket and the store, so a frame goes out whole, under one
// key and form, to the relay of one moment. Ticks take the timer gate
// first, then that mutex, never the other way; stopping waits for a running
// tick before the socket goes. The player is called on the timer's thread.
// Setup failures are thrown as VoroException subclasses.

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include <openssl/des.h>

#include "RelayConnectNetMessage.h"
#include "VoroAudioCodec.h"
#include "VoroAudioPlayer.h"
#include "VoroAudioTimer.h"
#include "VoroExport.h"
#include "VoroRtpSocket.h"

namespace VoroAPI {

// A timed mutex made of a mutex and a condition variable, which
// ThreadSanitizer can follow (it misses the timed lock of std::timed_mutex).
class TickGate {
 public:
  [[nodiscard]] bool try_lock_for(std::chrono::milliseconds limit);
  void lock();
  void unlock();

 private:
  std::mutex _mutex;
  std::condition_variable _cv;
  bool _bHeld = false;
};

class VORO_API RTPConnection {
 public:
  static constexpr uint32_t _kTimerPeriodMillisecs = 20;
  static constexpr uint32_t _kStartupDelay = 5;
  static constexpr uint32_t _kDfltStartupTimeout = 500;
  static constexpr uint32_t _kLatencyLeakPeriod = 250;
  static constexpr uint32_t _kMinLatencyTarget = 4;
  static constexpr uint32_t _kMaxLatencyTarget = 100;
  static constexpr uint32_t _kAdaptationPeriod = 150;
  static constexpr uint32_t _kPacketLeakPeriod = 500;
  static constexpr uint32_t _kMaxLateStreak = 50;
  static constexpr uint32_t _kMaxEarlyStreak = 50;
  static constexpr uint32_t _kMaxUnderflow = 250;
  static constexpr uint32_t _kRebuildBufferFixedIncrement = 3;
  static constexpr uint32_t _kRebuildBufferVariableDivider = 10;
  static constexpr uint32_t _kResumeDelay = 10;
  static constexpr uint32_t _kMaxRepeats = 2;
  static constexpr uint32_t _kMaxBufferSizeBeforeReset = 300;
  static constexpr uint32_t kInitialLatencyTarget = 8;

  RTPConnection();
  ~RTPConnection();
  RTPConnection(const RTPConnection&) = delete;
  RTPConnection& operator=(const RTPConnection&) = delete;

  void SetAudioPlayer(VoroAudioPlayer* player) { _player = player; }
  // Not owned; the codec the connection made itself is deleted.
  void SetAudioCodec(VoroCodecV1* codec);
  VoroCodecV1* GetAudioCodec() const { return _codec; }
  // Owned from now on; the previous timer is deleted.
  void SetAudioTimer(std::unique_ptr<VoroAudioTimer> timer);
  void SetNetMsgID(int id);
  // Which program of its connection this is (0-5); the constructor's 0 until set.
  void SetProgramIndex(unsigned index);
  void SetDESKey(const DES_key_schedule& schedule);
  void SetAESKey(const std::string& hexText);
  void UseAESEncryption(bool bUse);
  // Also turns automatic codec switching off, whatever the flag.
  void EnablePassthroughMode(bool bEnable);
  void setStartupTimeout(uint32_t seconds) { _nStartupTimeout = seconds * 50; }

  // Reads past a full one within a tick, so that a flood queued at the
  // socket is taken in before it crowds out the program's own datagrams;
  // capped so that it cannot hold the tick for long.
  static constexpr int kMaxReadsPerTick = 40;

  void SetLocalPort(int port);
  int GetLocalPort() const { return _udpLocalPort; }
  // Dotted IPv4; other text throws boost::system::system_error. An
  // address named here is kept whatever links the connection opens.
  void SetLocalAddress(const std::string& text);
  // The local address of the connection's link to the relay: the socket
  // binds there unless the application named one. The unspecified
  // address changes nothing.
  void BindToLinkAddress(const boost::asio::ip::address_v4& address);
  // True (the default): the remote sends this program from the address
  // and port it is sent to, as a relay does, and the socket takes nothing
  // from anyone else. False for a remote that may answer from other ports.
  void LockToRemotePort(bool bLock);
  void SetRemoteAddress(const boost::asio::ip::address_v4& address, uint16_t port);
  void SetRemoteAddress(const std::string& text, uint16_t port);
  // Both in network byte order, as connect orders carry them.
  void SetRemoteAddress(uint32_t addressNetworkOrder, uint16_t portNetworkOrder);

  void StoreUDPTicket(DavAde::RelayConnectNetMessage& message);
  void SendUDPRegistration(DavAde::RelayConnectNetMessage& message);

  [[nodiscard]] bool InitRTPTransmit();
  bool bAudioTransmitting() const;
  // buffer: 4 bytes of room, then the encoded frame; length counts both.
  void SendPacket(char* buffer, int length);
  uint32_t GetPacketTxCount() const { return _nPacketsSent; }

  bool StartAudioPlayout();
  void StopAudioPlayout();
  bool bAudioPlaying() const { return _bAudioRunning; }

  uint32_t GetPacketPlayCount() const { return _stats_PacketsPlayedOut; }
  double GetPacketLoss() const;
  int GetRTPFileDescriptor() const { return _rtpEngine.getRawSocket(); }

  struct Stats {
    uint32_t framesMissing, framesLate, packetGaps, framesOnTime, emptyEvents, longestUnderflow, silentFrames,
        packetsPlayedOut, packetsLeaked, packetsRepeated, restarts, latencyTarget;
  };
  Stats GetStats() const;
  const VoroRtpSocket& GetSocket() const { return _rtpEngine; }

  // One playout tick; the playout timer calls it.
  void _thread_AudioMain();

 private:
  // The ...Locked members expect _sockSemaphore held.
  void InitializeRTPReceiveLocked();
  void ResetRTPVars();
  void ResetRemoteAddressesLocked();
  void ApplyTransmitSettingsLocked();
  void StoreUDPTicketLocked(DavAde::RelayConnectNetMessage& message);
  void ReopenAfterLocalChange(const char* what);
  void ChangeLocalAddress(const boost::asio::ip::address_v4& address, bool bNamed);
  void ApplyRemoteSenderLocked();
  // One read, then more while each comes back full and the tick's budget lasts.
  [[nodiscard]] bool PollSocketLocked();
  [[nodiscard]] bool DoRTPReset();
  void SendPendingRegistration();
  [[nodiscard]] bool DoRTP();
  [[nodiscard]] bool DoRTPStartup();
  [[nodiscard]] bool BufferRebuild();
  [[nodiscard]] bool BufferBorrow();
  [[nodiscard]] bool DecodeAndSendToPlayer();
  void SwitchCodecFor(int payloadType);
  void LoadSilentFrame();
  void SetPrevSeq(uint32_t value);
  void LogStatistics();

  bool _bPassThroughMode = false;
  VoroAudioPlayer* _player = nullptr;
  VoroCodecV1* _codec = nullptr;
  bool _bCodecCreatedHere = true;
  bool _bAutoSwitchCodecs = true;
  std::unique_ptr<VoroAudioTimer> _timer;
  int _udpLocalPort = 0;
  boost::asio::ip::address_v4 _localBindAddr;
  bool _bLocalAddrNamed = false;  // by the application: links do not move it
  bool _bLockToRemote = true;
  int _nExtraReadsLeft = 0;  // of this tick
  boost::asio::ip::udp::endpoint _udpRemoteAddr;
  VoroRtpSocket _rtpEngine;
  bool _bTxIsSetup = false;
  std::time_t _ttLastAudio = 0;
  std::atomic<bool> _bAudioRunning{false};
  DavAde::RelayConnectNetMessage _storedUDPRegistrationMsg;
  bool _bHaveStoredRegistration = false;
  bool _bRegistrationPending = false;  // a restart's re-send waits for room

  bool _bStartup = true;
  bool _bResetNeeded = false;
  bool _bRebuildingBuffer = false;
  uint32_t _prevSeqNum = 0;  // 0: the next packet starts the count afresh
  uint32_t _currSeqNum = 0;
  uint32_t _nRepeatStreak = 0;
  uint32_t _nStartCount = 0;
  uint32_t _nUnderflow = 0;
  uint32_t _nPacketLeakCountdown = _kPacketLeakPeriod;
  uint32_t _nLatencyLeakCountdown = _kLatencyLeakPeriod;
  uint32_t _nLatencyTarget = kInitialLatencyTarget;
  uint32_t _nAdaptationCountdown = _kAdaptationPeriod;
  uint32_t _nLateStreak = 0;
  uint32_t _nEarlyStreak = 0;
  size_t _nRebuildStored = 0;  // store size at the last rebuild step
  std::shared_ptr<VoroRtpPacket> _currPacket;
  std::shared_ptr<VoroRtpPacket> _lastPacket;
  uint32_t _nStartupTimeout = _kDfltStartupTimeout;
  uint32_t _logTimestamp = 0;

  uint32_t _stats_FramesMissing = 0;
  uint32_t _stats_FramesLate = 0;
  uint32_t _stats_PacketGaps = 0;
  uint32_t _stats_FramesOnTime = 0;
  uint32_t _stats_EmptyEvents = 0;
  uint32_t _stats_LongestUnderflow = 0;
  uint32_t _stats_SilentFrames = 0;
  uint32_t _stats_PacketsPlayedOut = 0;
  uint32_t _stats_PacketsLeaked = 0;
  uint32_t _stats_PacketsRepeated = 0;
  uint32_t _nRestarts = 0;

  mutable std::mutex _sockSemaphore;
  TickGate _timerSemaphore;
  std::atomic<int> _nSenderID{0};  // set on the I/O thread, read by senders
  std::atomic<uint32_t> _nPacketsSent{0};  // counted by senders, read on the I/O thread

  uint64_t _nDebugStartExtSeq = 0;
  std::chrono::steady_clock::time_point _ptDebugStart;
};

}  // namespace VoroAPI
