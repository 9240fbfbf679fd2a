#include "RtpPayloadProtection.h"
#include "VoroRtpSocket.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "HexString.h"
#include "Ipv4Text.h"
#include "LogPrint.h"
#include "NetUtils.h"
#include "RtpBytes.h"

namespace P = VoroRtpProtection;

namespace {

uint32_t RandomU32() {
  uint32_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof(value)) != 1) {
    std::random_device device;
    value = device();
  }
  return value;
}

// The integer part of the running timestamp, modulo 2^32.
uint32_t WireTimestamp(double value) {
  double wrapped = std::fmod(std::floor(value), 4294967296.0);
  if (wrapped < 0) wrapped += 4294967296.0;
  return static_cast<uint32_t>(wrapped);
}

void PrintLine(const char* text) { VoroAPI::log->printToLog("%s\n", text); }

// A flood queued between two ticks must not push the program's own
// datagrams out of the queue. The kernel keeps at most net.core.rmem_max
// and reports double what it keeps; a short grant is said once a process.
void GrowReceiveBuffer(int fd) {
  static std::atomic<bool> bSaid{false};
  const int asked = VoroRtpSocket::kReceiveBufferBytes;
  int granted = 0;
  socklen_t len = sizeof(granted);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof(asked)) != 0 ||
      getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0) {
    if (!bSaid.exchange(true)) {
      VoroAPI::log->printToLog("WARNING: could not size the audio receive buffer: %s\n",
                               DavAde::get_strerror(errno).c_str());
    }
    return;
  }
  if (granted / 2 < asked && !bSaid.exchange(true)) {
    VoroAPI::log->printToLog(
        "WARNING: audio receive buffer holds %d bytes of the %d asked for; raise net.core.rmem_max to give bursts "
        "room\n",
        granted / 2, asked);
  }
}

}  // namespace

void rtp_printchars(const char* label, const uint8_t* bytes, size_t n) {
  std::string text = std::string(label) + ": \n";
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] >= 0x20 && bytes[i] < 0x7f) {
      text += static_cast<char>(bytes[i]);
    } else {
      text += "[" + std::to_string(unsigned{bytes[i]}) + "]";
    }
  }
  VoroAPI::log->printToLog_str(text + "\n");
}

VoroRtpSocket::VoroRtpSocket()
    : _txSeqNum(RandomU32() & 0xffff),
      _txSSRC(RandomU32()),
      _rtpRolloverCnt(RandomU32() & kRocRandomMask),
      _knockoutDraw(RandomU32()),
      _rxAddrs(max_alloc_packets_per_poll),
      _rxMsgs(max_alloc_packets_per_poll),
      _rxIovecs(max_alloc_packets_per_poll) {
  // Receivers read the rollover counter from each packet, so its start is
  // ours to choose (setProgramIndex).
  reset();
}

void VoroRtpSocket::setProgramIndex(unsigned index) {
  _rtpRolloverCnt = (static_cast<uint32_t>(index) << kRocProgramShift) | (_rtpRolloverCnt & kRocRandomMask);
}

VoroRtpSocket::~VoroRtpSocket() {
  _pktStore.clear();
  CloseSocket();
  OPENSSL_cleanse(&_desKey, sizeof(_desKey));
  OPENSSL_cleanse(_masterKey.data(), _masterKey.size());
  OPENSSL_cleanse(_payloadSessionKey.data(), _payloadSessionKey.size());
  OPENSSL_cleanse(_payloadSessionSalt.data(), _payloadSessionSalt.size());
}

void VoroRtpSocket::CloseSocket() {
  if (_bInitialized && _sock > 0) close(_sock);
  _sock = 0;
  _bInitialized = false;
}

int VoroRtpSocket::init(int port, const boost::asio::ip::address_v4& address) {
  if (_bInitialized) CloseSocket();
  if (!OpenUdpSock(port, address, false)) {
    VoroAPI::log->printToLog("Could not initiate UDP open for RTP at port %d\n", port);
    return -1;
  }
  _bindIP = address;
  VoroAPI::log->printToLog("RTP open sock fd %u\n", static_cast<unsigned>(_sock));
  _bInitialized = true;
  _rx_ssrc_d = RandomU32();
  return 0;
}

bool VoroRtpSocket::OpenUdpSock(int port, const boost::asio::ip::address_v4& address, bool bReuse) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool bOk = fd >= 0 && port >= 0 && port <= 65535;
  if (bOk && bReuse) {
    const int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
      VoroAPI::log->printToLog("setsockOpt() SO_REUSE failed: %s\n", DavAde::get_strerror(errno).c_str());
      if (fd >= 0) close(fd);
      _sock = 0;
      return false;
    }
  }
  if (bOk) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    local.sin_addr.s_addr = htonl(address.to_uint());
    bOk = bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0;
  }
  if (!bOk) {
    if (fd >= 0) close(fd);
    VoroAPI::log->printToLog("Failed to bind to UDP socket on port %d\n", port);
    _sock = 0;
    return false;
  }
  GrowReceiveBuffer(fd);
  _sock = fd;
  _bSenderConnected = false;
  PrepareBatch();
  ApplySender();
  return true;
}

void VoroRtpSocket::connectToSender(const boost::asio::ip::address_v4& address, uint16_t port) {
  _sender = sockaddr_in{};
  _sender.sin_family = AF_INET;
  _sender.sin_port = htons(port);
  _sender.sin_addr.s_addr = htonl(address.to_uint());
  if (_bInitialized) ApplySender();
}

// A socket that cannot be connected still drops other addresses itself,
// one read later, so a failure is only said.
void VoroRtpSocket::ApplySender() {
  if (_sock <= 0) return;
  if (_sender.sin_port == 0) {
    // Only a connected socket is dissolved: on one never connected it
    // would give up a port the kernel chose.
    if (!_bSenderConnected) return;
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    _bSenderConnected = false;
    if (connect(_sock, &none, sizeof(none)) != 0) {
      _rxLog.printToLog("RTP socket: could not take datagrams from any source again: %s\n",
                        DavAde::get_strerror(errno).c_str());
    }
    return;
  }
  _bSenderConnected = connect(_sock, reinterpret_cast<const sockaddr*>(&_sender), sizeof(_sender)) == 0;
  if (!_bSenderConnected) {
    _rxLog.printToLog("RTP socket: could not limit datagrams to those of %s: %s\n",
                      DavAde::Ipv4PortText(_sender).c_str(), DavAde::get_strerror(errno).c_str());
  }
}

void VoroRtpSocket::PrepareBatch() {
  _rxBuffers.assign(max_alloc_packets_per_poll * maxMsgSize, 0);
  for (size_t i = 0; i < max_alloc_packets_per_poll; ++i) {
    _rxIovecs[i].iov_base = _rxBuffers.data() + i * maxMsgSize;
    _rxIovecs[i].iov_len = maxMsgSize;
    std::memset(&_rxMsgs[i], 0, sizeof(mmsghdr));
    _rxMsgs[i].msg_hdr.msg_name = &_rxAddrs[i];
    _rxMsgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    _rxMsgs[i].msg_hdr.msg_iov = &_rxIovecs[i];
    _rxMsgs[i].msg_hdr.msg_iovlen = 1;
  }
}

void VoroRtpSocket::reset() {
  PrintLine("Resetting RTP Socket");
  _pktStore.clear();
  CloseSocket();
  _ptLastRx = boost::posix_time::ptime(boost::posix_time::not_a_date_time);
  _readCursor = 0;
  _pktsReceived = 0;
  _pktsUnrecoverable = 0;
  _pktsOutOfOrder = 0;
  _pktsInvalid = 0;
  _pktsReplayed = 0;
  _pktsForeignSource = 0;
  _pktsForeignSender = 0;
  _bHaveExpectedSender = false;
  _sequencePrints = 0;
  _seqHistory.reset();
  resetDestinations();
}

int VoroRtpSocket::addDestination(const boost::asio::ip::address_v4& address, int port) {
  if (!_bInitialized) {
    PrintLine("RTP socket - can't add destination, not initialized");
    return -1;
  }
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(static_cast<uint16_t>(port));
  destination.sin_addr.s_addr = htonl(address.to_uint());
  _udpDests.push_back(destination);
  VoroAPI::log->printToLog("Added RTP destination %s:%d on primary TX\n", address.to_string().c_str(), port);
  return 0;
}

int VoroRtpSocket::addDestination(const sockaddr_in& destination) {
  if (!_bInitialized) {
    PrintLine("RTP socket - can't add destination, not initialized");
    return -1;
  }
  _udpDests.push_back(destination);
  VoroAPI::log->printToLog("Added RTP destination %s on primary TX\n", DavAde::Ipv4PortText(destination).c_str());
  return 0;
}

void VoroRtpSocket::resetDestinations() { _udpDests.clear(); }

void VoroRtpSocket::setDesKey(const DES_key_schedule& schedule) {
  _desKey = schedule;
}

void VoroRtpSocket::setHeaderExtension(uint16_t type, const std::string& data) {
  _bTxHdrExtensionActive = true;
  _txHdrExtensionType = type;
  _sTxHdrExtPayload = data;
  while (_sTxHdrExtPayload.size() % 4 != 0) _sTxHdrExtPayload.push_back('\0');
}

void VoroRtpSocket::setMaxPacketsPerPoll(size_t n) {
  max_packets_per_poll = n > max_alloc_packets_per_poll ? max_alloc_packets_per_poll : (n == 0 ? 1 : n);
}

void VoroRtpSocket::KdfReset() {
  if (!_kdfCtx.set_new()) {
    PrintLine("Warning: KDF reset AES EncryptInit failed");
    return;
  }
  uint8_t counter[P::kKdfBlockLen];
  P::KdfCounterBlock(_masterKey.data() + P::kMasterKeyLen, P::kLabelEncryptionKey, counter);
  if (EVP_EncryptInit_ex(_kdfCtx.get(), EVP_aes_256_ctr(), nullptr, _masterKey.data(), counter) != 1) {
    PrintLine("Warning: KDF reset AES EncryptInit failed");
  }
  OPENSSL_cleanse(counter, sizeof(counter));
}

bool VoroRtpSocket::setAesMasterKey(const std::string& hexText) {
  std::string material = hexStringToBinaryString(hexText);
  if (material.size() != P::kMasterMaterialLen) {
    VoroAPI::log->printToLog("ERROR: wrong size for AES master key in binary form - got %zu bytes)\n", material.size());
    OPENSSL_cleanse(material.data(), material.size());
    return false;
  }
  if (_kdfCtx && CRYPTO_memcmp(material.data(), _masterKey.data(), P::kMasterMaterialLen) == 0) {
    OPENSSL_cleanse(material.data(), material.size());
    PrintLine("AES key passed in has not changed since last initialization, skipping reinit");
    return true;
  }
  std::memcpy(_masterKey.data(), material.data(), P::kMasterMaterialLen);
  OPENSSL_cleanse(material.data(), material.size());
  _replayWindow.Clear();
  _bHaveExpectedSender = false;
  _payloadCtx = nullptr;
  _payloadRxCtx = nullptr;
  _kdfCtx = nullptr;
  KdfReset();
  _payloadSessionKey.fill(0);
  _payloadSessionSalt.fill(0);
  if (!P::DeriveSessionKeys(_kdfCtx.get(), _masterKey.data(), _payloadSessionKey.data(),
                            _payloadSessionSalt.data())) {
    PrintLine("EncryptInit AES failure EncryptUpdate");
  }
  const bool bTx = _payloadCtx.set_new() && P::GcmInit(_payloadCtx.get(), _payloadSessionKey.data());
  const bool bRx = _payloadRxCtx.set_new() && P::GcmInit(_payloadRxCtx.get(), _payloadSessionKey.data());
  if (!bTx || !bRx) {
    PrintLine("AES RtpCipher Init failure");
    PrintLine("Failed to initialize RTP AES-GCM cipher");
    _payloadCtx = nullptr;
    _payloadRxCtx = nullptr;
    return false;
  }
  return true;
}

int VoroRtpSocket::sendPacket(const void* buffer, size_t length) {
  return sendPacket(buffer, length, false, _txTimestampIncrementPerIpPacket);
}

int VoroRtpSocket::sendPacket(const void* buffer, size_t length, bool bMarker) {
  return sendPacket(buffer, length, bMarker, _txTimestampIncrementPerIpPacket);
}

bool VoroRtpSocket::ProtectAes(const uint8_t header[VoroRtpPacket::kFixedHeaderSize], uint16_t sequence,
                               const uint8_t* frame, size_t len, uint8_t* out) {
  if (!_payloadCtx) {
    PrintLine("Can't perform encryption, context not initialized");
    return false;
  }
  uint8_t iv[P::kIvLen];
  P::ComputeIv(_payloadSessionSalt.data(), _txSSRC, _rtpRolloverCnt, sequence, iv);
  const bool bOk = P::GcmSeal(_payloadCtx.get(), iv, header, VoroRtpPacket::kFixedHeaderSize, frame, len, out);
  OPENSSL_cleanse(iv, sizeof(iv));
  return bOk;
}

int VoroRtpSocket::sendPacket(const void* buffer, size_t length, bool bMarker, double timestampStep) {
  if (!_bInitialized) {
    PrintLine("RTP packet can't send, sender not initialized");
    return -1;
  }
  // Nothing but a sender id would go out: the packet would carry no frame.
  if (buffer == nullptr || length <= kSenderIdLen) {
    VoroAPI::log->printToLog("Not sending RTP packet without a frame, payload %zu bytes\n", length);
    return -1;
  }
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  const size_t frameLen = length - kSenderIdLen;
  const size_t headerLen =
      VoroRtpPacket::kFixedHeaderSize + (_bTxHdrExtensionActive ? 4 + _sTxHdrExtPayload.size() : 0);
  size_t protectedLen = 0;
  switch (_encryptionMode) {
    case EM_DES:
      protectedLen = kSenderIdLen + P::DesProtectedLength(frameLen);
      break;
    case EM_SRTP_AES_GCM:
      protectedLen = kSenderIdLen + kRocLen + frameLen + P::kTagLen;
      break;
    case EM_NONE:
      PrintLine("Not sending RTP packet, no payload protection selected");
      return -1;
  }
  if (headerLen + length > kMaxRtpSize || headerLen + protectedLen > kMaxRtpSize ||
      (_encryptionMode == EM_DES && frameLen > P::kMaxDesFrame)) {
    VoroAPI::log->printToLog("Not sending RTP packet, too large at payload %zu bytes\n", length);
    return -1;
  }

  const uint16_t sequence = static_cast<uint16_t>(_txSeqNum);
  const uint8_t payloadType = _encryptionMode == EM_SRTP_AES_GCM ? kPayloadTypeAesGcm : kPayloadTypeDes;
  uint8_t packet[kMaxRtpSize];
  VoroRtpPacket::PackBasicHeader(_bTxHdrExtensionActive, bMarker, payloadType, sequence,
                                 WireTimestamp(_txTimestampInternal), _txSSRC, packet);
  size_t pos = VoroRtpPacket::kFixedHeaderSize;
  if (_bTxHdrExtensionActive) {
    RtpBytes::Set2(packet + pos, _txHdrExtensionType);
    RtpBytes::Set2(packet + pos + 2, static_cast<uint16_t>(_sTxHdrExtPayload.size() / 4));
    std::memcpy(packet + pos + 4, _sTxHdrExtPayload.data(), _sTxHdrExtPayload.size());
    pos += 4 + _sTxHdrExtPayload.size();
  }
  std::memcpy(packet + pos, in, kSenderIdLen);
  pos += kSenderIdLen;

  bool bProtected = false;
  if (_encryptionMode == EM_DES) {
      bProtected = P::EncryptBufferDes(in + kSenderIdLen, frameLen, _desKey, packet + pos);
  } else {
    RtpBytes::Set4(packet + pos, _rtpRolloverCnt);
    bProtected = ProtectAes(packet, sequence, in + kSenderIdLen, frameLen, packet + pos + kRocLen);
  }
  if (!bProtected) return -1;  // nothing was used up: a later key can send this number
  const size_t packetLen = headerLen + protectedLen;
  _lastTxSeqNum = sequence;

  ++_txSeqNum;
  _txTimestampInternal += timestampStep;
  if ((_txSeqNum & 0xffff) == 0) ++_rtpRolloverCnt;

  if ((_txKnockoutPct > 0 && _knockoutDraw() % 100 < _txKnockoutPct) || _sock <= 0) {
    VoroAPI::log->printToLog("RTP packet not sent, socket not open or randomized testing skip\n");
    return 0;
  }
  for (const sockaddr_in& destination : _udpDests) {
    if (sendto(_sock, packet, packetLen, 0, reinterpret_cast<const sockaddr*>(&destination), sizeof(destination)) < 0) {
      _rxLog.printToLog("RTP send error: %s\n", DavAde::get_strerror(errno).c_str());
    }
  }
  return 0;
}

bool VoroRtpSocket::pollForNewData() {
  if (_sock <= 0) return false;
  for (size_t i = 0; i < max_packets_per_poll; ++i) {
    _rxMsgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    _rxMsgs[i].msg_hdr.msg_flags = 0;
    _rxMsgs[i].msg_len = 0;
  }
  int n = recvmmsg(_sock, _rxMsgs.data(), static_cast<unsigned>(max_packets_per_poll), MSG_DONTWAIT, nullptr);
  // A connected socket hands over a refusal of something we sent (the
  // relay's port was closed a moment) once, before what is queued.
  if (n < 0 && errno == ECONNREFUSED) {
    n = recvmmsg(_sock, _rxMsgs.data(), static_cast<unsigned>(max_packets_per_poll), MSG_DONTWAIT, nullptr);
  }
  if (n < 0) {
    _fullPollFlag = false;
    if (errno != EAGAIN && errno != EWOULDBLOCK) _rxLog.printToLog("recvmmsg(): %s\n", DavAde::get_strerror(errno).c_str());
    return false;
  }
  _fullPollFlag = static_cast<size_t>(n) == max_packets_per_poll;
  size_t nInvalid = 0;
  for (int i = 0; i < n; ++i) {
    ++_pktsReceived;
    const uint8_t* data = _rxBuffers.data() + static_cast<size_t>(i) * maxMsgSize;
    if (!IsAcceptedSource(_rxAddrs[i])) {
      _rxLog.printToLog("RTP rx: datagram from %s(%u), not from the relay, dropped\n",
                        DavAde::Ipv4Text(_rxAddrs[i].sin_addr).c_str(), unsigned{ntohs(_rxAddrs[i].sin_port)});
      ++_pktsForeignSource;
      ++nInvalid;
      continue;
    }
    if (_rxMsgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
      // Longer than any packet of ours: what is left would parse as a
      // shorter packet, so it is dropped whole.
      _rxLog.printToLog("RTP rx packet invalid parse, authentication, or decryption\n");
      ++_pktsInvalid;
      ++nInvalid;
      continue;
    }
    handleReceivedPacket(data, _rxMsgs[i].msg_len, nInvalid);
  }
  if (static_cast<size_t>(n) > nInvalid) {
    _ptLastRx = boost::posix_time::microsec_clock::local_time();
    return true;
  }
  return false;
}

bool VoroRtpSocket::UnprotectDes(VoroRtpPacket& packet) {
  std::string& payload = packet.getPayload();
  if (payload.size() < kSenderIdLen) return false;
  std::string frame;
  P::DesOpened opened;
  {
      opened = P::DecryptBufferDes(reinterpret_cast<const uint8_t*>(payload.data()) + kSenderIdLen,
                                 payload.size() - kSenderIdLen, _desKey, frame);
  }
  switch (opened.outcome) {
    case P::DesOutcome::kOk:
      packet.setPayload(std::move(frame));
      return true;
    case P::DesOutcome::kTooShort:
      break;
    case P::DesOutcome::kBadLength:
      _rxLog.printToLog("Got unexpected payload length %u in first byte of a %zu DES audio packet\n", opened.nLengthByte,
                   payload.size() - kSenderIdLen);
      break;
    case P::DesOutcome::kBadChecksum:
      _rxLog.printToLog(
          "Warning: checksum of voro audio DES codec packet did not match, value was %u compared to CS bytes of %u\n",
          opened.nSum, opened.nChecksum);
      break;
  }
  _rxLog.printToLog("DES decryption error on packet\n");
  return false;
}

void VoroRtpSocket::setAcceptedSources(const std::vector<boost::asio::ip::address_v4>& sources) {
  _acceptedSources.clear();
  for (const auto& a : sources) _acceptedSources.push_back(htonl(a.to_uint()));
}

bool VoroRtpSocket::IsAcceptedSource(const sockaddr_in& from) const {
  if (_acceptedSources.empty()) return true;
  for (uint32_t a : _acceptedSources) {
    if (a == from.sin_addr.s_addr) return true;
  }
  return false;
}

VoroRtpSocket::RxOutcome VoroRtpSocket::UnprotectAes(VoroRtpPacket& packet) {
  const std::string& payload = packet.getPayload();
  if (!_kdfCtx || !_payloadRxCtx) {
    _rxLog.printToLog("Warning the key derivation context isn't defined, not ready\n");
    return RxOutcome::kInvalid;
  }
  const size_t prefix = kSenderIdLen + kRocLen;
  if (payload.size() < prefix) return RxOutcome::kInvalid;
  const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
  const uint32_t roc = RtpBytes::Get4(p + kSenderIdLen);
  const size_t protectedLen = payload.size() - prefix;
  if (protectedLen < P::kTagLen) {
    _rxLog.printToLog("AES-GCM validation and decryption error on packet\n");
    return RxOutcome::kInvalid;
  }
  // Checked before the tag, recorded only after it.
  const RtpReplayWindow::Verdict verdict = _replayWindow.Check(packet.getSSRC(), roc, packet.getSeqNum());
  if (verdict != RtpReplayWindow::Verdict::kFresh) {
    _rxLog.printToLog("RTP rx: AES-GCM packet %s, dropped (SSRC %u, ROC %u, sequence %u)\n",
                 RtpReplayWindow::Name(verdict), packet.getSSRC(), roc, unsigned{packet.getSeqNum()});
    return RxOutcome::kReplayed;
  }
  uint8_t iv[P::kIvLen];
  P::ComputeIv(_payloadSessionSalt.data(), packet.getSSRC(), roc, packet.getSeqNum(), iv);
  const std::string aad = packet.getBasicPackedHeader();
  uint8_t plain[kMaxRtpSize];
  const bool bOk = protectedLen - P::kTagLen <= sizeof(plain) &&
                   P::GcmOpen(_payloadRxCtx.get(), iv, reinterpret_cast<const uint8_t*>(aad.data()), aad.size(),
                              p + prefix, protectedLen, plain);
  OPENSSL_cleanse(iv, sizeof(iv));
  if (!bOk) {
    // The IV is left out: it would show the session salt.
    _rxLog.printToLog("AES_GCM tag validation failed for packet\nFed %zu bytes of non-tag inputLen\n",
                 protectedLen - P::kTagLen);
    _rxLog.printToLog("AES-GCM validation and decryption error on packet\n");
    return RxOutcome::kInvalid;
  }
  _replayWindow.Record(packet.getSSRC(), roc, packet.getSeqNum());
  packet.setPayload(plain, protectedLen - P::kTagLen);
  return RxOutcome::kOpened;
}

VoroRtpSocket::RxOutcome VoroRtpSocket::UnprotectPacket(VoroRtpPacket& packet) {
  // The form comes from each packet alone; the form we send stays as set.
  const VoroRtpSocketEncryptionMode form =
      packet.getPayloadType() == kPayloadTypeAesGcm ? EM_SRTP_AES_GCM : EM_DES;
  if (form != _rxEncryptionMode) {
    _rxLog.printToLog(form == EM_SRTP_AES_GCM ? "Rx packet marked for switch to AES-GCM encryption mode\n"
                                         : "Rx packet marked for switch to DES encryption mode\n");
    _rxEncryptionMode = form;
  }
  if (form == EM_SRTP_AES_GCM) return UnprotectAes(packet);
  return UnprotectDes(packet) ? RxOutcome::kOpened : RxOutcome::kInvalid;
}

void VoroRtpSocket::setClock(std::function<boost::posix_time::ptime()> clock) { _clock = std::move(clock); }

void VoroRtpSocket::handleReceivedPacket(const uint8_t* buffer, size_t length, size_t& invalidCount) {
  auto packet = std::make_shared<VoroRtpPacket>(buffer, length);
  const bool bParsed = packet->isValid() && packet->getPayload().size() >= kSenderIdLen;
  const uint32_t sender =
      bParsed ? RtpBytes::Get4Le(reinterpret_cast<const uint8_t*>(packet->getPayload().data())) : 0;
  const boost::posix_time::ptime now =
      _clock ? _clock() : boost::posix_time::microsec_clock::universal_time();
  if (bParsed && _bHaveExpectedSender && sender != _nExpectedSender &&
      now - _ptExpectedSenderSeen < boost::posix_time::milliseconds(kExpectedSenderHoldMillis)) {
    _rxLog.printToLog("RTP rx: packet of sender %u while sender %u is live, dropped\n", sender, _nExpectedSender);
    ++_pktsForeignSender;
    ++invalidCount;
    return;
  }
  const RxOutcome outcome = bParsed ? UnprotectPacket(*packet) : RxOutcome::kInvalid;
  if (outcome == RxOutcome::kOpened) {
    _bHaveExpectedSender = true;
    _nExpectedSender = sender;
    _ptExpectedSenderSeen = now;
  }
  if (outcome == RxOutcome::kReplayed) {
    ++_pktsReplayed;
    ++invalidCount;
    return;
  }
  if (outcome != RxOutcome::kOpened) {
    packet->invalidate();
    _rxLog.printToLog("RTP rx packet invalid parse, authentication, or decryption\n");
    ++_pktsInvalid;
    ++invalidCount;
    return;
  }
  const uint16_t sequence = packet->getSeqNum();
  if (packet->getSSRC() != _rx_ssrc_d) {
    _rxLog.printToLog("RTP rx: new SSRC %u starting with sequence number %u\n", packet->getSSRC(), unsigned{sequence});
    _rx_ssrc_d = packet->getSSRC();
    _seqHistory.reset();
  }
  const VORO_SEQUENCE_RC verdict = _seqHistory.pushNewSeqNum(sequence);
  if (verdict == VSRC_REJECT_CURR_SEQ && _bSeqProbationEnable) {
    if (_seqHistory.inValidSequence()) {
      if (_sequencePrints < 50) {
        _rxLog.printToLog("RTP rx: ignoring out of sequence packet: %u after %u\n", unsigned{sequence}, _rx_seq_d);
        if (++_sequencePrints == 50) {
          _rxLog.printToLog("Rtp rx: suppressing discontinuity messages until RTP counter wraparound\n");
        }
      }
      ++_pktsOutOfOrder;
    }
    _rx_seq_d = sequence;
    return;
  }
  _rx_seq_d = sequence;
  if (sequence == 0) _sequencePrints = 0;
  _pktStore[sequence] = std::move(packet);
}

std::shared_ptr<VoroRtpPacket> VoroRtpSocket::pktPeek() {
  if (_pktStore.empty()) return nullptr;
  auto it = _pktStore.upper_bound(_readCursor);
  if (it != _pktStore.end()) return it->second;
  const uint16_t threshold = _seqHistory.getReorderThreshold();
  const uint16_t smallest = _pktStore.begin()->first;
  if (int{_readCursor} + threshold > 65535 && smallest < threshold) {
    _rxLog.printToLog("RTP counter has looped, peeking packet %u\n", unsigned{smallest});
    return _pktStore.begin()->second;
  }
  return nullptr;
}

std::shared_ptr<VoroRtpPacket> VoroRtpSocket::pktPop() {
  std::shared_ptr<VoroRtpPacket> packet = pktPeek();
  if (!packet) return nullptr;
  const uint16_t sequence = packet->getSeqNum();
  const int d = VoroRtpSequenceHistory::signed_diff(_readCursor, sequence);
  if (d > 1) {
    _pktsUnrecoverable += static_cast<size_t>(d - 1);
  } else if (d <= 0) {
    _rxLog.printToLog("Rtp startup or logic error - read cursor value %u popped sequence %u\n", unsigned{_readCursor},
                 unsigned{sequence});
  }
  _readCursor = sequence;
  markSeqAsUsed(_readCursor);
  return packet;
}

void VoroRtpSocket::markSeqAsUsed(uint16_t sequence) {
  _pktStore.erase(sequence);
  _seqHistory.setAcceptFloor(sequence);
}

void VoroRtpSocket::sendPktBack(const std::shared_ptr<VoroRtpPacket>& packet) {
  if (!packet) return;
  const uint16_t sequence = packet->getSeqNum();
  _pktStore[sequence] = packet;
  if (_readCursor == sequence) {
    _readCursor = static_cast<uint16_t>(sequence - 1);
    _seqHistory.setAcceptFloor(_readCursor);
  }
}

void VoroRtpSocket::init_rx_sequence(uint16_t sequence) {
  _pktStore.clear();
  _readCursor = static_cast<uint16_t>(sequence - 1);
  _sequencePrints = 0;
  _ptStartStable = boost::posix_time::microsec_clock::local_time();
  VoroAPI::log->printToLog("RTP receive: reset RTP counter to %u\n", unsigned{sequence});
}
