#pragma once
// The UDP endpoint of one audio program. Sending turns one encoded frame
// (behind the 4-byte sender id) into one protected RTP packet for every
// destination; receiving reads datagrams in batches, removes the protection
// chosen by each packet's payload type, passes the sequence number through
// the window and keeps the packet in a store ordered by sequence number for
// the playout to peek, pop and return.
//
// Threads: the socket has no lock. Its owner serialises every call: an
// RTPConnection holds its one mutex over each send, each setter and the
// playout's receive work, so a send never sees half a key, half a
// destination list or a closing descriptor. Nothing is thrown; failures are
// reported in the library's log and by results.

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <openssl/des.h>

#include "EvpCipherCtxWrap.h"
#include "RtpLogLimiter.h"
#include "RtpPayloadKeys.h"
#include "RtpReplayWindow.h"
#include "VoroExport.h"
#include "VoroRtpPacket.h"
#include "VoroRtpSequenceHistory.h"

enum VoroRtpSocketEncryptionMode {
  EM_NONE = 0,
  EM_DES = 1,
  EM_SRTP_AES_GCM = 2,
};

// Packets by 16-bit sequence number, ordered numerically.
using VoroRtpStore = std::map<uint16_t, std::shared_ptr<VoroRtpPacket>>;

class VORO_API VoroRtpSocket {
 public:
  static constexpr size_t kMaxRtpSize = 2048;
  static constexpr size_t maxMsgSize = 2048;
  static constexpr size_t dflt_max_packets_per_poll = 50;
  static constexpr size_t max_alloc_packets_per_poll = 1024;
  static constexpr uint8_t kPayloadTypeDes = 98;
  static constexpr uint8_t kPayloadTypeAesGcm = 99;
  static constexpr size_t kSenderIdLen = 4;
  static constexpr size_t kRocLen = 4;
  // The six programs of a client share its key and SSRC: the program index
  // in the top bits of the rollover counter keeps their AES-GCM nonces
  // apart. Below it a random start, with room for 2^28 wraps.
  static constexpr unsigned kRocProgramShift = 29;
  static constexpr uint32_t kRocRandomMask = (uint32_t{1} << 28) - 1;
  // Room for a burst of a few hundred milliseconds of datagrams between
  // two reads; the kernel may grant less (net.core.rmem_max).
  static constexpr int kReceiveBufferBytes = 2 << 20;

  VoroRtpSocket();
  ~VoroRtpSocket();
  VoroRtpSocket(const VoroRtpSocket&) = delete;
  VoroRtpSocket& operator=(const VoroRtpSocket&) = delete;

  // Opens a UDP socket bound to address:port: 0, or -1 when it cannot.
  [[nodiscard]] int init(int port, const boost::asio::ip::address_v4& address);
  // Closes the socket, empties the store and the window, forgets the
  // destinations. Keys, mode and transmit counters stay.
  void reset();

  [[nodiscard]] int addDestination(const boost::asio::ip::address_v4& address, int port);
  [[nodiscard]] int addDestination(const sockaddr_in& destination);
  void resetDestinations();

  void setSSRC(uint32_t id) { _txSSRC = id; }
  void setRtpTimestampIncrement(double step) { _txTimestampIncrementPerIpPacket = step; }
  // The form sent with; received packets never change it.
  void setEncryptionMode(VoroRtpSocketEncryptionMode mode) { _encryptionMode = mode; }
  VoroRtpSocketEncryptionMode getEncryptionMode() const { return _encryptionMode; }
  void setDesKey(const DES_key_schedule& schedule);
  // 88 hexadecimal characters: 32-byte master key then 12-byte master salt.
  [[nodiscard]] bool setAesMasterKey(const std::string& hexText);
  void setHeaderExtension(uint16_t type, const std::string& data);
  void setKnockoutTest(uint16_t percent) { _txKnockoutPct = percent; }
  void jamTxTimestamp(double value) { _txTimestampInternal = value; }
  // Which of its client's programs the socket sends (0-5): sets the top
  // bits of the rollover counter.
  void setProgramIndex(unsigned index);
  // Starting points of the transmit counters (they are random at construction).
  void jamTxSequence(uint32_t sequence, uint32_t rolloverCount) {
    _txSeqNum = sequence;
    _rtpRolloverCnt = rolloverCount;
  }
  void enableSequenceProbation(bool bEnable) { _bSeqProbationEnable = bEnable; }
  // Datagrams from any other address are dropped; none named (the
  // default), any source is read.
  void setAcceptedSources(const std::vector<boost::asio::ip::address_v4>& sources);
  // The one address and port datagrams may come from: the socket is
  // connected to it, now and whenever it opens again, so the kernel drops
  // every other source before it is queued. Port 0 takes any source again.
  void connectToSender(const boost::asio::ip::address_v4& address, uint16_t port);
  void setMaxPacketsPerPoll(size_t n);
  size_t getMaxPacketsPerPoll() const { return max_packets_per_poll; }
  bool checkReadPollMoreFlag() const { return _fullPollFlag; }

  bool isInitialized() const { return _bInitialized; }
  int getRawSocket() const { return _sock; }
  uint16_t GetLastTxSequenceNumber() const { return _lastTxSeqNum; }
  uint32_t GetTxRolloverCount() const { return _rtpRolloverCnt; }
  size_t pktStoreNumBuffered() const { return _pktStore.size(); }
  uint64_t getExtendedHighestSequenceNumber() const { return _seqHistory.getMaxValidExtendedSequence(); }
  const VoroRtpSequenceHistory& getSequenceHistory() const { return _seqHistory; }
  boost::posix_time::ptime getLastTimeRx() const { return _ptLastRx; }
  size_t getPacketsReceivedStat() const { return _pktsReceived; }
  size_t getPacketsUnrecoverableStat() const { return _pktsUnrecoverable; }
  size_t getPacketsOutOfOrderStat() const { return _pktsOutOfOrder; }
  size_t getPacketsInvalidStat() const { return _pktsInvalid; }
  size_t getPacketsReplayedStat() const { return _pktsReplayed; }
  size_t getPacketsForeignSourceStat() const { return _pktsForeignSource; }
  // Packets dropped unopened: another sender id while the expected one is live.
  size_t getPacketsForeignSenderStat() const { return _pktsForeignSender; }
  // The receive side's clock (universal time) for the expected sender's
  // hold; tests step it. Null restores the system clock.
  void setClock(std::function<boost::posix_time::ptime()> clock);
  // How long a sender whose packets opened stays the only one opened.
  static constexpr long kExpectedSenderHoldMillis = 1000;
  uint16_t getReadCursor() const { return _readCursor; }

  // buffer: the 4-byte sender id, then the plain frame; length counts both.
  // -1 when the packet was refused, 0 otherwise (also when a destination
  // failed).
  [[nodiscard]] int sendPacket(const void* buffer, size_t length);
  [[nodiscard]] int sendPacket(const void* buffer, size_t length, bool bMarker);
  [[nodiscard]] int sendPacket(const void* buffer, size_t length, bool bMarker, double timestampStep);

  // One non-blocking batch receive: true when at least one datagram of it
  // parsed and unprotected.
  [[nodiscard]] bool pollForNewData();
  // One datagram as if received from an accepted source; invalid ones
  // (replays included) add 1 to invalidCount.
  void handleReceivedPacket(const uint8_t* buffer, size_t length, size_t& invalidCount);

  std::shared_ptr<VoroRtpPacket> pktPeek();
  std::shared_ptr<VoroRtpPacket> pktPop();
  void sendPktBack(const std::shared_ptr<VoroRtpPacket>& packet);
  void markSeqAsUsed(uint16_t sequence);
  void init_rx_sequence(uint16_t sequence);

 private:
  [[nodiscard]] bool OpenUdpSock(int port, const boost::asio::ip::address_v4& address, bool bReuse);
  void PrepareBatch();
  enum class RxOutcome { kOpened, kInvalid, kReplayed };
  [[nodiscard]] bool IsAcceptedSource(const sockaddr_in& from) const;
  [[nodiscard]] RxOutcome UnprotectPacket(VoroRtpPacket& packet);
  [[nodiscard]] bool UnprotectDes(VoroRtpPacket& packet);
  [[nodiscard]] RxOutcome UnprotectAes(VoroRtpPacket& packet);
  [[nodiscard]] bool ProtectAes(const uint8_t header[VoroRtpPacket::kFixedHeaderSize], uint16_t sequence,
                                const uint8_t* frame, size_t len, uint8_t* out);
  void KdfReset();
  void CloseSocket();
  void ApplySender();

  VoroRtpSocketEncryptionMode _encryptionMode = EM_DES;
  VoroRtpSocketEncryptionMode _rxEncryptionMode = EM_DES;  // form of the last packet received, for its notice
  bool _bInitialized = false;
  double _txTimestampInternal = 0.0;
  uint32_t _txSeqNum = 0;
  uint32_t _txSSRC = 0;
  double _txTimestampIncrementPerIpPacket = 1.0;
  bool _bTxHdrExtensionActive = false;
  uint16_t _txHdrExtensionType = 0;
  std::string _sTxHdrExtPayload;

  // Key material and the cipher contexts.
  DES_key_schedule _desKey{};
  std::array<uint8_t, VoroRtpProtection::kMasterMaterialLen> _masterKey{};
  std::array<uint8_t, VoroRtpProtection::kSessionKeyLen> _payloadSessionKey{};
  std::array<uint8_t, VoroRtpProtection::kSessionSaltLen> _payloadSessionSalt{};
  EvpCipherCtxWrap _payloadCtx;    // sending
  EvpCipherCtxWrap _payloadRxCtx;  // receiving
  EvpCipherCtxWrap _kdfCtx;        // present once an AES master key is installed

  boost::asio::ip::address_v4 _bindIP;
  std::atomic<int> _sock{0};  // read by other threads for diagnostics
  std::vector<sockaddr_in> _udpDests;
  uint32_t _rtpRolloverCnt = 0;
  uint16_t _lastTxSeqNum = 0;
  uint16_t _txKnockoutPct = 0;
  std::mt19937 _knockoutDraw;

  size_t max_packets_per_poll = dflt_max_packets_per_poll;
  std::vector<sockaddr_in> _rxAddrs;
  std::vector<mmsghdr> _rxMsgs;
  std::vector<iovec> _rxIovecs;
  std::vector<uint8_t> _rxBuffers;
  bool _fullPollFlag = false;
  bool _bSeqProbationEnable = true;

  size_t _pktsReceived = 0;
  size_t _pktsUnrecoverable = 0;
  size_t _pktsOutOfOrder = 0;
  size_t _pktsInvalid = 0;
  size_t _pktsReplayed = 0;
  size_t _pktsForeignSource = 0;
  size_t _pktsForeignSender = 0;
  // The sender id of the last packet that opened, and when: packets of
  // other ids are dropped before any decryption while it is live, so a
  // flood in another's name costs a comparison, not a cipher pass.
  bool _bHaveExpectedSender = false;
  uint32_t _nExpectedSender = 0;
  boost::posix_time::ptime _ptExpectedSenderSeen;
  std::function<boost::posix_time::ptime()> _clock;
  std::vector<uint32_t> _acceptedSources;  // s_addr values, network order
  sockaddr_in _sender{};  // port 0: any source
  bool _bSenderConnected = false;
  // Kept across reset(): a playout restart must not open the door to
  // packets seen before it. A new AES key clears it.
  RtpReplayWindow _replayWindow;
  uint32_t _rx_ssrc_d = 0;
  uint16_t _readCursor = 0;
  boost::posix_time::ptime _ptLastRx;
  boost::posix_time::ptime _ptStartStable;
  uint32_t _sequencePrints = 0;
  uint32_t _rx_seq_d = 0;
  VoroRtpStore _pktStore;
  VoroRtpSequenceHistory _seqHistory;
  RtpLogLimiter _rxLog;
};

// label, ": " and a line feed, then the bytes (printable as they are, others
// as "[%u]") and a line feed, into the library's log.
VORO_API void rtp_printchars(const char* label, const uint8_t* bytes, size_t n);
