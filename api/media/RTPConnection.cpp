#include "RTPConnection.h"

#include <arpa/inet.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "LogPrint.h"
#include "RtpBytes.h"
#include "UdpRegistrationPacer.h"
#include "VoroException.h"
#include "VoroOpusCodecV1.h"

namespace VoroAPI {

namespace {

constexpr uint32_t kLateWindow = 31999;  // a packet this far before the expected one is late

uint32_t SecondsOfLocalDay() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return static_cast<uint32_t>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
}

// An even number from 6000 to 9998, different per process and moment.
int RandomBasePort() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  const uint64_t micros = uint64_t{SecondsOfLocalDay()} * 1000000 + static_cast<uint64_t>(tv.tv_usec);
  std::mt19937 draw(static_cast<uint32_t>(static_cast<uint64_t>(getpid()) + micros));
  std::uniform_int_distribution<int> range(6000, 9999);
  return range(draw) & ~1;
}

uint16_t Seq16(uint32_t v) { return static_cast<uint16_t>(v & 0xffff); }

}  // namespace

bool TickGate::try_lock_for(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(_mutex);
  if (!_cv.wait_for(lock, limit, [this] { return !_bHeld; })) return false;
  _bHeld = true;
  return true;
}

void TickGate::lock() {
  std::unique_lock<std::mutex> lock(_mutex);
  _cv.wait(lock, [this] { return !_bHeld; });
  _bHeld = true;
}

void TickGate::unlock() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _bHeld = false;
  }
  _cv.notify_all();
}

namespace {
// The playout timer's callback; arg is the connection.
void AudioTimerWrapperFunc(void* arg) { static_cast<RTPConnection*>(arg)->_thread_AudioMain(); }
}  // namespace

RTPConnection::RTPConnection()
    : _codec(new VoroOpusCodecV1(true)),
      _udpLocalPort(RandomBasePort()),
      _localBindAddr(boost::asio::ip::address_v4::any()),
      _udpRemoteAddr(boost::asio::ip::address_v4::loopback(), 0),
      _logTimestamp(SecondsOfLocalDay()) {
  // Audio comes from the relay (or the gateway in front of it) and from
  // nowhere else.
  _rtpEngine.setAcceptedSources({_udpRemoteAddr.address().to_v4()});
  log->printToLog("randomly selected UDP local base port - %u\n", static_cast<unsigned>(_udpLocalPort));
}

RTPConnection::~RTPConnection() {
  if (_bAudioRunning) {
    try {
      StopAudioPlayout();
    } catch (...) {
    }
  }
  if (_timer) _timer->StopTimer();
  if (_bCodecCreatedHere) delete _codec;
  _codec = nullptr;
}

void RTPConnection::SetAudioCodec(VoroCodecV1* codec) {
  if (_bCodecCreatedHere) delete _codec;
  _codec = codec;
  _bCodecCreatedHere = false;
}

void RTPConnection::SetAudioTimer(std::unique_ptr<VoroAudioTimer> timer) {
  if (_timer && _bAudioRunning) _timer->StopTimer();
  _timer = std::move(timer);
}

void RTPConnection::SetNetMsgID(int id) {
  std::lock_guard<std::mutex> lock(_sockSemaphore);
  _nSenderID = id;
  _rtpEngine.setSSRC(static_cast<uint32_t>(id));
}

void RTPConnection::SetProgramIndex(unsigned index) {
  std::lock_guard<std::mutex> lock(_sockSemaphore);
  _rtpEngine.setProgramIndex(index);
}

void RTPConnection::SetDESKey(const DES_key_schedule& schedule) {
  std::lock_guard<std::mutex> lock(_sockSemaphore);
  _rtpEngine.setDesKey(schedule);
}

void RTPConnection::SetAESKey(const std::string& hexText) {
  std::lock_guard<std::mutex> lock(_sockSemaphore);
  (void)_rtpEngine.setAesMasterKey(hexText);
}

void RTPConnection::UseAESEncryption(bool bUse) {
  std::lock_guard<std::mutex> lock(_sockSemaphore);
  _rtpEngine.setEncryptionMode(bUse ? EM_SRTP_AES_GCM : EM_DES);
}

bool RTPConnection::bAudioTransmitting() const {
  std::lock_guard<std::mutex> lock(_sockSemaphore);
  return _rtpEngine.isInitialized() && _bTxIsSetup;
}

void RTPConnection::EnablePassthroughMode(bool bEnable) {
  _bPassThroughMode = bEnable;
  _bAutoSwitchCodecs = false;
}

void RTPConnection::InitializeRTPReceiveLocked() {
  for (int i = 0; i < 5; ++i) {
    const int port = _udpLocalPort + 2 * i;
    if (_rtpEngine.init(port, _localBindAddr) == 0) {
      log->printToLog("Created RTP RX session bound to local port %d\n", port);
      _currPacket.reset();
      _lastPacket.reset();
      _ttLastAudio = std::time(nullptr);
      ResetRTPVars();
      return;
    }
    log->printToLog("Failed to bind RTP RX session on local port %d\n", port);
  }
  throw VoroRTPSetupException();
}

void RTPConnection::ResetRTPVars() {
  _bRebuildingBuffer = false;
  _nEarlyStreak = 0;
  _nRepeatStreak = 0;
  _nStartCount = 0;
  _nUnderflow = 0;
  _nPacketLeakCountdown = _kPacketLeakPeriod;
  _bStartup = true;
  _bResetNeeded = false;
  _prevSeqNum = 0;
  _nPacketsSent = 0;
  _nLatencyLeakCountdown = _kLatencyLeakPeriod;
  _nLatencyTarget = kInitialLatencyTarget;
  _nAdaptationCountdown = _kAdaptationPeriod;
  _nLateStreak = 0;
}

void RTPConnection::ApplyTransmitSettingsLocked() {
  if (_codec != nullptr) {
    if (_codec->GetRtpPayloadType() == 99) {
      log->printToLog("TRACE: Setting encryption type for AES\n");
      _rtpEngine.setEncryptionMode(EM_SRTP_AES_GCM);
    } else {
      log->printToLog("TRACE: Setting encryption type for DES\n");
      _rtpEngine.setEncryptionMode(EM_DES);
    }
  }
  _rtpEngine.setRtpTimestampIncrement(20.0);
}

bool RTPConnection::InitRTPTransmit() {
  std::lock_guard<std::mutex> lock(_sockSemaphore);
  if (!_rtpEngine.isInitialized()) {
    bool bOpen = false;
    for (int i = 0; i < 5 && !bOpen; ++i) {
      const int port = _udpLocalPort + 2 * i;
      bOpen = _rtpEngine.init(port, _localBindAddr) == 0;
      log->printToLog(bOpen ? "Created RTP TX session bound to local port %d\n"
                            : "Failed to bind RTP TX session on local port %d\n",
                      port);
    }
    if (!bOpen) return false;
  }
  ApplyTransmitSettingsLocked();
  _bTxIsSetup = true;
  if (_udpRemoteAddr.port() != 0) ResetRemoteAddressesLocked();
  return true;
}

void RTPConnection::ResetRemoteAddressesLocked() {
  if (!_rtpEngine.isInitialized() || !_bTxIsSetup) return;
  _rtpEngine.resetDestinations();
  const std::string address = _udpRemoteAddr.address().to_string();
  if (_rtpEngine.addDestination(_udpRemoteAddr.address().to_v4(), _udpRemoteAddr.port()) != 0) {
    log->printToLog("TRACE: error setting RTP destination to %s(%d)\n", address.c_str(), int{_udpRemoteAddr.port()});
    throw VoroRTPSetupException();
  }
  log->printToLog("TRACE: set RTP destination to %s(%d)\n", address.c_str(), int{_udpRemoteAddr.port()});
}

void RTPConnection::SetRemoteAddress(const boost::asio::ip::address_v4& address, uint16_t port) {
  const boost::asio::ip::udp::endpoint endpoint(address, port);
  std::lock_guard<std::mutex> lock(_sockSemaphore);
  if (endpoint == _udpRemoteAddr) return;
  _udpRemoteAddr = endpoint;
  _rtpEngine.setAcceptedSources({address});
  ApplyRemoteSenderLocked();
  if (_rtpEngine.isInitialized()) ResetRemoteAddressesLocked();
}

void RTPConnection::LockToRemotePort(bool bLock) {
  std::lock_guard<std::mutex> lock(_sockSemaphore);
  _bLockToRemote = bLock;
  ApplyRemoteSenderLocked();
}

void RTPConnection::ApplyRemoteSenderLocked() {
  const uint16_t port = _bLockToRemote ? _udpRemoteAddr.port() : 0;
  _rtpEngine.connectToSender(_udpRemoteAddr.address().to_v4(), port);
}

void RTPConnection::SetRemoteAddress(const std::string& text, uint16_t port) {
  SetRemoteAddress(boost::asio::ip::make_address_v4(text), port);
}

void RTPConnection::SetRemoteAddress(uint32_t addressNetworkOrder, uint16_t portNetworkOrder) {
  SetRemoteAddress(boost::asio::ip::address_v4(ntohl(addressNetworkOrder)), ntohs(portNetworkOrder));
}

void RTPConnection::ReopenAfterLocalChange(const char* what) {
  if (!_rtpEngine.isInitialized()) return;
  std::lock_guard<std::mutex> lock(_sockSemaphore);
  log->printToLog("TRACE: local %s changed, resetting RTP sessions\n", what);
  _rtpEngine.reset();
  InitializeRTPReceiveLocked();
  if (_bTxIsSetup) {
    log->printToLog("TRACE: local %s changed, resetting RTP send\n", what);
    ApplyTransmitSettingsLocked();
    ResetRemoteAddressesLocked();
  }
}

void RTPConnection::SetLocalPort(int port) {
  if (port == _udpLocalPort) return;
  _udpLocalPort = port;
  ReopenAfterLocalChange("port");
}

void RTPConnection::SetLocalAddress(const std::string& text) {
  ChangeLocalAddress(boost::asio::ip::make_address_v4(text), true);
}

void RTPConnection::BindToLinkAddress(const boost::asio::ip::address_v4& address) {
  ChangeLocalAddress(address, false);
}

void RTPConnection::ChangeLocalAddress(const boost::asio::ip::address_v4& address, bool bNamed) {
  {
    std::lock_guard<std::mutex> lock(_sockSemaphore);
    if (!bNamed && (_bLocalAddrNamed || address.is_unspecified())) return;
    _bLocalAddrNamed = _bLocalAddrNamed || bNamed;
    if (address == _localBindAddr) return;
    _localBindAddr = address;
  }
  ReopenAfterLocalChange("addr");
}

void RTPConnection::StoreUDPTicket(DavAde::RelayConnectNetMessage& message) {
  std::lock_guard<std::mutex> lock(_sockSemaphore);
  StoreUDPTicketLocked(message);
}

void RTPConnection::StoreUDPTicketLocked(DavAde::RelayConnectNetMessage& message) {
  _bHaveStoredRegistration = _storedUDPRegistrationMsg.bCreateFromNetMsg(message);
}

void RTPConnection::SendUDPRegistration(DavAde::RelayConnectNetMessage& message) {
  // One lock over the send and the copy kept, so that a playout restart on
  // the timer's thread either finds this registration stored or the socket
  // it went out on.
  std::lock_guard<std::mutex> lock(_sockSemaphore);
  if (_rtpEngine.isInitialized()) {
    message.SetDestID(_bTxIsSetup ? 4 : 1);
    message.ChangeSenderID(static_cast<uint32_t>(_nSenderID));
    if (_rtpEngine.getRawSocket() < 0) {
      log->printToLog("TRACE: UDP net message ready, file descriptor not yet\n");
    } else {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(_udpRemoteAddr.port());
      to.sin_addr.s_addr = htonl(_udpRemoteAddr.address().to_v4().to_uint());
      if (message.SendTo(_rtpEngine.getRawSocket(), to) < 0) throw VoroRTPSendException();
      UdpRegistrationPacer::Global().Record(message.GetClientID());
    }
  }
  if (message.GetClientID() != 0) {
    log->printToLog("test - storing UDP ticket with id %u\n", message.GetClientID());
    StoreUDPTicketLocked(message);
  } else {
    log->printToLog("test - RTPConnection - just sent a client id of 0 in udp registration - that's bad!\n");
  }
}

void RTPConnection::SendPacket(char* buffer, int length) {
  if (buffer == nullptr || length < 4) {
    log->printToLog("WARNING: invalid RTP TX packet length\n");
    return;
  }
  // The I/O thread changes keys, form, id and destinations under this lock
  // too: each packet goes out under one of each.
  std::lock_guard<std::mutex> lock(_sockSemaphore);
  if (!_rtpEngine.isInitialized()) {
    log->printToLog("WARNING: audio TX not initialized, packet push ignored\n");
    return;
  }
  RtpBytes::Set4Le(reinterpret_cast<uint8_t*>(buffer), static_cast<uint32_t>(_nSenderID));
  if (_rtpEngine.sendPacket(buffer, static_cast<size_t>(length)) != 0) {
    log->printToLog("RTP packet send failed\n");
    return;
  }
  ++_nPacketsSent;
  const uint16_t sequence = _rtpEngine.GetLastTxSequenceNumber();
  if (sequence % 32768 == 0) {
    log->printToLog("DEBUG: sent RTP seq %u at timestamp %ld\n", unsigned{sequence},
                    static_cast<long>(std::time(nullptr)));
  }
}

bool RTPConnection::StartAudioPlayout() {
  if (_player == nullptr || _codec == nullptr) {
    // A client that only sends captions gives no player: its listener hears
    // of it, and the log says it as the notice it is.
    log->printToLog("INFO: no player or no codec: audio of this program is not played\n");
    throw VoroAudioException();
  }
  if (_bAudioRunning) {
    log->printToLog("TRACE: ignoring attempt to start already running Audio Playout timer\n");
    return true;
  }
  _bResetNeeded = true;
  _player->Initialize();
  _bAudioRunning = true;  // before the first tick can see it
  log->printToLog("TRACE: starting Audio Playout timer\n");
  if (_timer && _timer->Initialize(static_cast<int>(_kTimerPeriodMillisecs), &AudioTimerWrapperFunc, this) &&
      _timer->StartTimer()) {
    return true;
  }
  _bAudioRunning = false;
  if (_timer) _timer->StopTimer();
  log->printToLog("ERROR: could not start audio timer!\n");
  throw VoroAudioException();
}

void RTPConnection::StopAudioPlayout() {
  if (!_bAudioRunning) return;
  log->printToLog("TRACE: stopping Audio Playout\n");
  {
    std::lock_guard<TickGate> lock(_timerSemaphore);
    _bAudioRunning = false;
  }
  if (!_timer || !_timer->StopTimer()) log->printToLog("WARNING: voro Audio timer failed to shut down\n");
  // A tick that was already running finishes before the socket goes; later
  // ones see the program stopped.
  _timerSemaphore.lock();
  _player->Shutdown();
  {
    std::lock_guard<std::mutex> lock(_sockSemaphore);
    _rtpEngine.reset();
    _bRegistrationPending = false;
  }
  _timerSemaphore.unlock();
}

double RTPConnection::GetPacketLoss() const {
  const double total = static_cast<double>(_stats_PacketGaps) + static_cast<double>(_stats_FramesOnTime);
  return total == 0 ? 0.0 : _stats_PacketGaps / total;
}

RTPConnection::Stats RTPConnection::GetStats() const {
  return {_stats_FramesMissing, _stats_FramesLate,       _stats_PacketGaps,   _stats_FramesOnTime,
          _stats_EmptyEvents,   _stats_LongestUnderflow, _stats_SilentFrames, _stats_PacketsPlayedOut,
          _stats_PacketsLeaked, _stats_PacketsRepeated,  _nRestarts,          _nLatencyTarget};
}

bool RTPConnection::DoRTPReset() {
  log->printToLog("Doing RTP and Audio Player Restart\n");
  ++_nRestarts;
  if (_player) _player->Reset();
  {
    std::lock_guard<std::mutex> lock(_sockSemaphore);
    _rtpEngine.reset();
    try {
      InitializeRTPReceiveLocked();
    } catch (const VoroException& e) {
      log->printToLog("RTP Initialization failed: %s\n", e.what());
      return false;
    }
    try {
      ResetRemoteAddressesLocked();
    } catch (const VoroException& e) {
      log->printToLog("RTP Initialization failed: %s\n", e.what());
    }
    ResetRTPVars();
    _bRegistrationPending = _bHaveStoredRegistration;
  }
  SendPendingRegistration();
  return true;
}

// Restarts of silent programs come often; their re-registrations are spaced
// so that the relay never refuses this client's tickets.
void RTPConnection::SendPendingRegistration() {
  std::lock_guard<std::mutex> lock(_sockSemaphore);
  if (!_bRegistrationPending) return;
  if (!UdpRegistrationPacer::Global().TryTake(_storedUDPRegistrationMsg.GetClientID())) return;
  _bRegistrationPending = false;
  try {
    if (!_rtpEngine.isInitialized()) return;
    _storedUDPRegistrationMsg.SetDestID(_bTxIsSetup ? 4 : 1);
    _storedUDPRegistrationMsg.ChangeSenderID(static_cast<uint32_t>(_nSenderID));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(_udpRemoteAddr.port());
    to.sin_addr.s_addr = htonl(_udpRemoteAddr.address().to_v4().to_uint());
    if (_storedUDPRegistrationMsg.SendTo(_rtpEngine.getRawSocket(), to) < 0) throw VoroRTPSendException();
  } catch (const VoroException& e) {
    log->printToLog("UDP registration failed: %s\n", e.what());
  }
}

void RTPConnection::SetPrevSeq(uint32_t value) {
  // 0 means "start afresh", so sequence 0 is kept as 65536.
  value &= 0xffff;
  _prevSeqNum = value == 0 ? 65536 : value;
}

void RTPConnection::_thread_AudioMain() {
  if (!_timerSemaphore.try_lock_for(std::chrono::seconds(1))) return;
  std::unique_lock<TickGate> lock(_timerSemaphore, std::adopt_lock);
  if (!_bAudioRunning) {
    if (std::rand() % 750 == 0) log->printToLog("WARNING: audio timer ticking after timer should be stopped.\n");
    return;
  }
  _nExtraReadsLeft = kMaxReadsPerTick - 1;
  if (_bResetNeeded && !DoRTPReset()) return;
  SendPendingRegistration();
  for (;;) {
    _currPacket.reset();
    if (!DoRTP()) return;
    if (!_currPacket) {
      if (!_bStartup) {
        const bool bWaiting = !_bRebuildingBuffer && _player && _player->AboveMinBuffer();
        if (!bWaiting) (void)BufferRebuild();
      }
    } else {
      const uint64_t extended = _rtpEngine.getExtendedHighestSequenceNumber();
      const auto now = std::chrono::steady_clock::now();
      if (extended < _nDebugStartExtSeq || _nDebugStartExtSeq == 0) {
        _nDebugStartExtSeq = extended;
        _ptDebugStart = now;
      }
      if (extended % 32768 == 0) {
        const double seconds = std::chrono::duration<double>(now - _ptDebugStart).count();
        log->printToLog("DEBUG: playing RTP seq %lu at timestamp %lu - rate %.06f\n",
                        static_cast<unsigned long>(extended), static_cast<unsigned long>(std::time(nullptr)),
                        seconds > 0 ? (extended - _nDebugStartExtSeq) / seconds : 0.0);
      }
      if (!DecodeAndSendToPlayer()) return;
      if (!_bPassThroughMode) {
        while (BufferBorrow()) {
        }
      }
    }
    if (!_bPassThroughMode) return;
  }
}

bool RTPConnection::PollSocketLocked() {
  bool bGot = _rtpEngine.pollForNewData();
  while (_rtpEngine.checkReadPollMoreFlag() && _nExtraReadsLeft > 0) {
    --_nExtraReadsLeft;
    bGot = _rtpEngine.pollForNewData() || bGot;
  }
  return bGot;
}

bool RTPConnection::DoRTP() {
  {
    std::lock_guard<std::mutex> lock(_sockSemaphore);
    (void)PollSocketLocked();
  }
  if (_bPassThroughMode) {
    std::lock_guard<std::mutex> lock(_sockSemaphore);
    if (!_rtpEngine.pktPeek()) return false;
    _lastPacket.reset();
    _currPacket = _rtpEngine.pktPop();
    _lastPacket = _currPacket;
    return _currPacket != nullptr;
  }
  if (_bStartup && !DoRTPStartup()) return false;

  std::lock_guard<std::mutex> lock(_sockSemaphore);
  if (!_rtpEngine.pktPeek() || _bRebuildingBuffer) return true;
  if (_nPacketLeakCountdown > 0) --_nPacketLeakCountdown;
  if (_nLatencyLeakCountdown == 0) {
    _nLatencyLeakCountdown = _kLatencyLeakPeriod;
    if (_nLatencyTarget > _kMinLatencyTarget) --_nLatencyTarget;
  } else {
    --_nLatencyLeakCountdown;
  }

  for (;;) {
    _currPacket = _rtpEngine.pktPop();
    if (!_currPacket) break;
    const uint32_t s = _currPacket->getSeqNum();
    _currSeqNum = s;
    if (_nAdaptationCountdown == 0 && _nPacketLeakCountdown == 0 &&
        _rtpEngine.pktStoreNumBuffered() > _nLatencyTarget + 1 && _player && _player->AboveMinBuffer()) {
      ++_stats_PacketsLeaked;
      if (_prevSeqNum != 0) SetPrevSeq(_prevSeqNum + 1);
      _nPacketLeakCountdown = _kPacketLeakPeriod;
      continue;
    }
    if (_prevSeqNum == 0) {
      SetPrevSeq(s + 65535);
      break;
    }
    const uint16_t expected = Seq16(_prevSeqNum + 1);
    if (s == expected) {
      _nRepeatStreak = 0;
      _nLateStreak = 0;
      _nEarlyStreak = 0;
      break;
    }
    const uint16_t behind = static_cast<uint16_t>(expected - s);
    if (behind >= 1 && behind <= kLateWindow) {
      _nEarlyStreak = 0;
      ++_nLateStreak;
      if (_stats_FramesMissing > 0) --_stats_FramesMissing;
      ++_stats_FramesLate;
      if (_nLateStreak > _kMaxLateStreak) {
        _lastPacket.reset();
        _currPacket.reset();
        _bResetNeeded = true;
        return false;
      }
      continue;
    }
    ++_stats_FramesMissing;
    ++_stats_PacketGaps;
    _nLateStreak = 0;
    ++_nEarlyStreak;
    if (_nEarlyStreak > _kMaxEarlyStreak) {
      _lastPacket.reset();
      _currPacket.reset();
      _bResetNeeded = true;
      return false;
    }
    _rtpEngine.sendPktBack(_currPacket);
    _nAdaptationCountdown = _kAdaptationPeriod;
    _currPacket = _lastPacket;
    ++_nRepeatStreak;
    ++_stats_PacketsRepeated;
    break;
  }

  if (_rtpEngine.pktStoreNumBuffered() > _kMaxBufferSizeBeforeReset) {
    log->printToLog("audio reset - rtp buffer surpassed maximum delay threshold\n");
    _currPacket.reset();
    _bResetNeeded = true;
    return false;
  }
  LogStatistics();
  if (_nAdaptationCountdown == 0) {
    if (_currPacket && _rtpEngine.pktStoreNumBuffered() < _nLatencyTarget && _currPacket != _lastPacket && _player &&
        !_player->AboveMinBuffer()) {
      ++_stats_PacketsRepeated;
      _rtpEngine.sendPktBack(_currPacket);
      _currPacket = _lastPacket;
      SetPrevSeq(_prevSeqNum + 65535);
      _nAdaptationCountdown = _kAdaptationPeriod;
      _nPacketLeakCountdown = _kPacketLeakPeriod;
    }
  } else {
    --_nAdaptationCountdown;
  }
  if (_lastPacket && _lastPacket != _currPacket) ++_stats_FramesOnTime;
  _lastPacket = _currPacket;
  SetPrevSeq(_prevSeqNum + 1);
  return true;
}

void RTPConnection::LogStatistics() {
  const uint32_t seconds = SecondsOfLocalDay();
  if (seconds % 30 != 0 || seconds == _logTimestamp) return;
  log->printToLog("DEBUG: rtp lag is %d\n", static_cast<int>(_rtpEngine.pktStoreNumBuffered()));
  log->printToLog(
      "STATS: played=%d,ontime=%d, missing=%d late=%d, playgaps=%d, empty=%d, silent=%d, leaked=%d, repeated=%d\n",
      static_cast<int>(_stats_PacketsPlayedOut), static_cast<int>(_stats_FramesOnTime),
      static_cast<int>(_stats_FramesMissing), static_cast<int>(_stats_FramesLate), static_cast<int>(_stats_PacketGaps),
      static_cast<int>(_stats_EmptyEvents), static_cast<int>(_stats_SilentFrames),
      static_cast<int>(_stats_PacketsLeaked), static_cast<int>(_stats_PacketsRepeated));
  _logTimestamp = seconds;
}

bool RTPConnection::DoRTPStartup() {
  _nRepeatStreak = 0;
  std::lock_guard<std::mutex> lock(_sockSemaphore);
  if (_nStartCount == 0) {
    log->printToLog("TRACE: Starting up RTP buffer\n");
    _nStartCount = 1;
    // The tick has polled already: whatever is stored now is stale.
    (void)PollSocketLocked();
    if (_rtpEngine.pktStoreNumBuffered() > 0) {
      int flushed = 0;
      while (_rtpEngine.pktPop()) ++flushed;
      log->printToLog("TRACE: flushed %d initial packets\n", flushed);
    }
  }
  if (_rtpEngine.pktPeek()) {
    log->printToLog("TRACE: received an RTP packet\n");
    ++_nStartCount;
    if (_nStartCount < _kStartupDelay) return false;
    log->printToLog("TRACE: RTP buffer ready to go\n");
    _bStartup = false;
    return true;
  }
  ++_nUnderflow;
  if (_nUnderflow >= _nStartupTimeout) {
    log->printToLog("INFO: Startup timeout exceeded, no audio on this channel (port %u) for %u seconds\n",
                    static_cast<unsigned>(_udpRemoteAddr.port()), _nStartupTimeout / 50);
    _bResetNeeded = true;
  }
  return false;
}

bool RTPConnection::BufferRebuild() {
  if (!_bRebuildingBuffer) {
    log->printToLog("TRACE: Entering RTP buffer rebuild state!\n");
    ++_stats_EmptyEvents;
    _bRebuildingBuffer = true;
    _nUnderflow = 0;
    _prevSeqNum = 0;
    _lastPacket.reset();
    std::lock_guard<std::mutex> lock(_sockSemaphore);
    _nRebuildStored = _rtpEngine.pktStoreNumBuffered();
  }
  size_t stored = 0;
  {
    std::lock_guard<std::mutex> lock(_sockSemaphore);
    (void)PollSocketLocked();
    stored = _rtpEngine.pktStoreNumBuffered();
  }
  // The tick's own poll usually takes what arrived, so arrivals are read
  // from the store's growth since the last rebuild step.
  const bool bGot = stored > _nRebuildStored;
  _nRebuildStored = stored;
  if (bGot) {
    if (stored >= _kResumeDelay) {
      log->printToLog("TRACE: leaving rebuild state!\n");
      _bRebuildingBuffer = false;
      _nLatencyTarget = std::min(_nLatencyTarget + _nUnderflow / _kRebuildBufferVariableDivider +
                                     _kRebuildBufferFixedIncrement,
                                 _kMaxLatencyTarget);
      log->printToLog("TRACE: latency target revised to %d\n", static_cast<int>(_nLatencyTarget));
    }
    _nUnderflow = 0;
  } else {
    ++_nUnderflow;
    _stats_LongestUnderflow = std::max(_stats_LongestUnderflow, _nUnderflow);
    if (_nUnderflow >= _kMaxUnderflow) {
      _bResetNeeded = true;
      return false;
    }
  }
  LoadSilentFrame();
  ++_stats_PacketGaps;
  return true;
}

bool RTPConnection::BufferBorrow() {
  size_t stored = 0;
  {
    std::lock_guard<std::mutex> lock(_sockSemaphore);
    stored = _rtpEngine.pktStoreNumBuffered();
  }
  if (_player == nullptr || !_player->BelowMaxPreload() || stored <= _nLatencyTarget) return false;
  _currPacket.reset();
  if (!DoRTP() || !_currPacket) return false;
  return DecodeAndSendToPlayer();
}

void RTPConnection::SwitchCodecFor(int payloadType) {
  log->printToLog("WARNING: incoming audio payload type 0x%02xh does not match pre-selected audio codec 0x%02xh\n",
                  static_cast<unsigned>(payloadType), static_cast<unsigned>(_codec->GetRtpPayloadType() & 0xff));
  int rate = 0, channels = 0, bits = 0;
  _codec->GetOutputFormat(&rate, &channels, &bits);
  VoroCodecV1* replacement = nullptr;
  if (payloadType == 98) {
    log->printToLog("Switching RTP codec to Opus\n");
    replacement = new VoroOpusCodecV1(true);
  } else if (payloadType == 99) {
    log->printToLog("Switching RTP codec to Opus from AES stream\n");
    replacement = new VoroOpusAesCodecV1(true);
  } else {
    log->printToLog("WARNING: no replacement codec available for payload type 0x%02xh\n",
                static_cast<unsigned>(payloadType));
  }
  if (replacement != nullptr) {
    if (_bCodecCreatedHere) delete _codec;
    _codec = replacement;
    _bCodecCreatedHere = true;
  }
  log->printToLog("DEBUG: setting new player format to %u rate, %u size, %u channels, encryption is %s\n",
              static_cast<unsigned>(rate), static_cast<unsigned>(bits), static_cast<unsigned>(channels),
              _codec->GetRtpPayloadType() == 99 ? "AES256-GCM" : "DES");
  (void)_codec->SetOutputFormat(rate, channels, bits);
}

bool RTPConnection::DecodeAndSendToPlayer() {
  if (_nRepeatStreak > _kMaxRepeats) {
    if ((_nRepeatStreak - 1) % 10 == 0) {
      log->printToLog("WARNING: stuck repeating packets for %d frames\n", static_cast<int>(_nRepeatStreak));
    }
    LoadSilentFrame();
    return true;
  }
  if (!_currPacket) return false;
  if (_bAutoSwitchCodecs && _currPacket->getPayloadType() != _codec->GetRtpPayloadType()) {
    SwitchCodecFor(_currPacket->getPayloadType());
  }
  const std::string& payload = _currPacket->getPayload();
  if (payload.empty()) return false;
  const int frameBytes = _codec->GetOutputFrameSize();
  if (frameBytes <= 0) return false;
  std::vector<char> pcm(static_cast<size_t>(frameBytes));
  int pcmLen = 0;
  if (!_codec->DecodePacket(payload.data(), static_cast<int>(payload.size()), pcm.data(), &pcmLen)) {
    if (std::rand() % 250 == 0) log->printToLog("WARNING: Failing to decode audio packets with selected codec\n");
    return false;
  }
  if (_player == nullptr || !_player->LoadPacket(pcm.data(), pcmLen)) return false;
  ++_stats_PacketsPlayedOut;
  return true;
}

void RTPConnection::LoadSilentFrame() {
  ++_stats_SilentFrames;
  if ((_stats_SilentFrames - 1) % 100 == 0) {
    log->printToLog("TRACE: played %d silent frames\n", static_cast<int>(_stats_SilentFrames));
  }
  if (_player == nullptr || _codec == nullptr) return;
  const int frameBytes = _codec->GetOutputFrameSize();
  if (frameBytes <= 0) return;
  const std::vector<char> silence(static_cast<size_t>(frameBytes), 0);
  (void)_player->LoadPacket(silence.data(), frameBytes);
}

}  // namespace VoroAPI
