// One connected party of the connection server: its message socket, which it
// owns, its session id, its log-in state and its session data. The connection
// ends (the socket closes) when the last shared pointer to the client goes.
//
// The event loop's thread owns the socket: only it reads, writes or replaces
// it. Id, state and the tickets-granted counter may be read from other
// threads (workers look clients up by id) and are atomic; every other field
// belongs to one thread at a time.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>

#include "MessageSocket.h"

namespace DavAde {

constexpr int kNumSupportedAudioPrograms = 6;
constexpr unsigned nMAX_TICKET_LEN = 64;

// Per-client session data, all zero at construction.
class ClientDataImpl {
 public:
  ClientDataImpl() = default;
  ClientDataImpl(const ClientDataImpl& other);
  ClientDataImpl& operator=(const ClientDataImpl& other);

  void StartRcvAudio(unsigned nProgram, const sockaddr_in& siAddress);
  void StartSrcAudio(unsigned nProgram, const sockaddr_in& siAddress);
  void StopRcvAudio(unsigned nProgram);
  void StopSrcAudio(unsigned nProgram);
  bool bIsRcvAudio(unsigned nProgram) const;
  bool bIsSrcAudio(unsigned nProgram) const;
  void GetAudioRcvAddress(unsigned nProgram, sockaddr_in& siOut) const;
  void GetAudioSrcAddress(unsigned nProgram, sockaddr_in& siOut) const;

  void SetBlock(bool bBlock) { bBlocked = bBlock; }
  bool bIsBlocked() const { return bBlocked; }
  void SetLastMessageTime(time_t t) { tLastMessageTime = t; }
  void GetLastMessageTime(time_t& t) const { t = tLastMessageTime; }
  void SetChallengeNum(int n) { nChallengeNo = n; }
  void GetChallengeNum(int& n) const { n = nChallengeNo; }

  // A length of 0 to 64 stores the bytes and stamps the ticket's age; any
  // other length is refused and leaves an empty ticket.
  void SetTicket(const char* chpTicket, int nLen);
  // chpOut must hold 64 bytes.
  void GetTicket(char* chpOut, unsigned& nLen, time_t& ttAge) const;

  void SetVideoThrottle(bool b) { _bThrottleVideoFrame = b; }
  bool IsVideoThrottled() const { return _bThrottleVideoFrame; }
  void IncrementTcpInputByteCounter(uint32_t n) { _inputByteCntrTCP += n; }
  uint32_t GetTcpInputByteCounter() const { return _inputByteCntrTCP; }
  void ClearTcpInputByteCounter() { _inputByteCntrTCP = 0; }

  // Callers pass programs 0 to 5.
  uint32_t& GetPacketsSourced(unsigned nProgram) { return nPacketsSourced[nProgram]; }
  std::atomic<int32_t>& GetTicketsGranted() { return nTicketsGranted; }
  uint16_t& GetRelayUdpBasePort() { return nRelayUdpBasePort; }
  time_t& GetLastTicketGranted() { return ttLastTicketGranted; }
  time_t& GetLastTicketRequested() { return ttLastTicketRequested; }

 private:
  // What the relay reads and writes for each audio datagram a client
  // sources comes first, so that a datagram touches one or two cache lines
  // of its sender's record, not five.
  time_t tLastMessageTime = 0;
  uint32_t nPacketsSourced[kNumSupportedAudioPrograms] = {};
  bool bSrcAudio[kNumSupportedAudioPrograms] = {};
  bool bRcvAudio[kNumSupportedAudioPrograms] = {};
  sockaddr_in siUdpSrcAddress[kNumSupportedAudioPrograms] = {};
  sockaddr_in siUdpRcvAddress[kNumSupportedAudioPrograms] = {};
  bool bBlocked = false;
  int32_t nChallengeNo = 0;
  char achTicket[nMAX_TICKET_LEN] = {};
  uint32_t nTicketLen = 0;
  time_t ttTicketAge = 0;
  bool _bThrottleVideoFrame = false;
  uint32_t _inputByteCntrTCP = 0;
  // Granted by the workers while the event loop reads it for log lines.
  std::atomic<int32_t> nTicketsGranted{0};
  uint16_t nRelayUdpBasePort = 0;
  time_t ttLastTicketGranted = 0;
  time_t ttLastTicketRequested = 0;
};

class Client {
 public:
  enum voro_client_state : int32_t {
    VCS_INVALID = -1,
    VCS_WAITING_FOR_AUTHENTICATION = 0,
    VCS_AUTHENTICATED_RELAY = 1,
    VCS_AUTHENTICATED = 2,
    VCS_SSL_HANDSHAKE = 3,
    VCS_OUTBOUND_CONNECTION_PENDING = 4,
  };
  // The most relay tickets the log-in logic grants one client.
  static constexpr int _kMaxTicketsGranted = 100;

  // An unconnected plain socket (descriptor -1).
  Client();
  explicit Client(std::unique_ptr<MessageSocket> pSocket);
  // Takes ownership of the socket.
  explicit Client(MessageSocket* pSocket);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&& other) noexcept;
  Client& operator=(Client&& other) noexcept;
  ~Client();

  // The old socket is destroyed, closing its descriptor.
  void SetMessageSocket(std::unique_ptr<MessageSocket> pSocket);
  void SetMessageSocket(MessageSocket* pSocket);
  // Owned by the client; valid as long as the client is.
  MessageSocket* GetMessageSocket() const { return pmsMessageSocket.get(); }

  void GetAddress(sockaddr_in& siOut) const;
  void GetMsgSockFileDesc(int& nOut) const;
  int getMsgSockFileDesc() const;

  void SetClientID(int nId) { nClientID.store(nId); }
  void GetClientID(int& nOut) const { nOut = nClientID.load(); }
  int GetClientID() const { return nClientID.load(); }
  void SetClientState(voro_client_state st) { nClientState.store(st); }
  voro_client_state GetClientState() const { return nClientState.load(); }

  // Equal when both sockets have the same descriptor.
  bool operator==(const Client& other) const;
  bool operator!=(const Client& other) const { return !(*this == other); }

  void StartRcvAudio(unsigned nProgram, const sockaddr_in& si) { pimpl->StartRcvAudio(nProgram, si); }
  void StartSrcAudio(unsigned nProgram, const sockaddr_in& si) { pimpl->StartSrcAudio(nProgram, si); }
  void StopRcvAudio(unsigned nProgram) { pimpl->StopRcvAudio(nProgram); }
  void StopSrcAudio(unsigned nProgram) { pimpl->StopSrcAudio(nProgram); }
  bool bIsRcvAudio(unsigned nProgram) const { return pimpl->bIsRcvAudio(nProgram); }
  bool bIsSrcAudio(unsigned nProgram) const { return pimpl->bIsSrcAudio(nProgram); }
  void GetAudioRcvAddress(unsigned nProgram, sockaddr_in& si) const { pimpl->GetAudioRcvAddress(nProgram, si); }
  void GetAudioSrcAddress(unsigned nProgram, sockaddr_in& si) const { pimpl->GetAudioSrcAddress(nProgram, si); }
  void SetBlock(bool b) { pimpl->SetBlock(b); }
  bool bIsBlocked() const { return pimpl->bIsBlocked(); }
  void SetLastMessageTime(time_t t) { pimpl->SetLastMessageTime(t); }
  void GetLastMessageTime(time_t& t) const { pimpl->GetLastMessageTime(t); }
  void SetChallengeNum(int n) { pimpl->SetChallengeNum(n); }
  void GetChallengeNum(int& n) const { pimpl->GetChallengeNum(n); }
  void SetTicket(const char* chpTicket, int nLen) { pimpl->SetTicket(chpTicket, nLen); }
  void GetTicket(char* chpOut, unsigned& nLen, time_t& ttAge) const { pimpl->GetTicket(chpOut, nLen, ttAge); }
  void SetVideoThrottle(bool b) { pimpl->SetVideoThrottle(b); }
  bool IsVideoThrottled() const { return pimpl->IsVideoThrottled(); }
  void IncrementTcpInputByteCounter(uint32_t n) { pimpl->IncrementTcpInputByteCounter(n); }
  uint32_t GetTcpInputByteCounter() const { return pimpl->GetTcpInputByteCounter(); }
  void ClearTcpInputByteCounter() { pimpl->ClearTcpInputByteCounter(); }
  uint32_t& GetPacketsSourced(unsigned nProgram) { return pimpl->GetPacketsSourced(nProgram); }
  std::atomic<int32_t>& GetTicketsGranted() { return pimpl->GetTicketsGranted(); }
  uint16_t& GetRelayUdpBasePort() { return pimpl->GetRelayUdpBasePort(); }
  time_t& GetLastTicketGranted() { return pimpl->GetLastTicketGranted(); }
  time_t& GetLastTicketRequested() { return pimpl->GetLastTicketRequested(); }
  // The connection's lines are held back (one of a flood that has not
  // finished its handshake); main thread only.
  void SetLogHeldBack(bool b) { _bLogHeldBack = b; }
  bool bLogHeldBack() const { return _bLogHeldBack; }

 private:
  std::unique_ptr<MessageSocket> pmsMessageSocket;
  std::unique_ptr<ClientDataImpl> pimpl;
  std::atomic<int32_t> nClientID{0};
  std::atomic<voro_client_state> nClientState{VCS_INVALID};
  bool _bLogHeldBack = false;
};

}  // namespace DavAde
