#include "Client.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "MessageSocketImpl.h"

namespace DavAde {

ClientDataImpl::ClientDataImpl(const ClientDataImpl& other) { *this = other; }

ClientDataImpl& ClientDataImpl::operator=(const ClientDataImpl& other) {
  if (this == &other) return *this;
  std::memcpy(bRcvAudio, other.bRcvAudio, sizeof bRcvAudio);
  std::memcpy(bSrcAudio, other.bSrcAudio, sizeof bSrcAudio);
  std::memcpy(siUdpRcvAddress, other.siUdpRcvAddress, sizeof siUdpRcvAddress);
  std::memcpy(siUdpSrcAddress, other.siUdpSrcAddress, sizeof siUdpSrcAddress);
  tLastMessageTime = other.tLastMessageTime;
  bBlocked = other.bBlocked;
  nChallengeNo = other.nChallengeNo;
  std::memcpy(achTicket, other.achTicket, sizeof achTicket);
  nTicketLen = other.nTicketLen;
  ttTicketAge = other.ttTicketAge;
  _bThrottleVideoFrame = other._bThrottleVideoFrame;
  _inputByteCntrTCP = other._inputByteCntrTCP;
  std::memcpy(nPacketsSourced, other.nPacketsSourced, sizeof nPacketsSourced);
  nTicketsGranted.store(other.nTicketsGranted.load());
  nRelayUdpBasePort = other.nRelayUdpBasePort;
  ttLastTicketGranted = other.ttLastTicketGranted;
  ttLastTicketRequested = other.ttLastTicketRequested;
  return *this;
}

void ClientDataImpl::StartRcvAudio(unsigned nProgram, const sockaddr_in& siAddress) {
  if (nProgram >= kNumSupportedAudioPrograms) return;
  siUdpRcvAddress[nProgram] = siAddress;
  bRcvAudio[nProgram] = true;
}

void ClientDataImpl::StartSrcAudio(unsigned nProgram, const sockaddr_in& siAddress) {
  if (nProgram >= kNumSupportedAudioPrograms) return;
  siUdpSrcAddress[nProgram] = siAddress;
  bSrcAudio[nProgram] = true;
}

void ClientDataImpl::StopRcvAudio(unsigned nProgram) {
  if (nProgram < kNumSupportedAudioPrograms) bRcvAudio[nProgram] = false;
}

void ClientDataImpl::StopSrcAudio(unsigned nProgram) {
  if (nProgram < kNumSupportedAudioPrograms) bSrcAudio[nProgram] = false;
}

bool ClientDataImpl::bIsRcvAudio(unsigned nProgram) const {
  return nProgram < kNumSupportedAudioPrograms && bRcvAudio[nProgram];
}

bool ClientDataImpl::bIsSrcAudio(unsigned nProgram) const {
  return nProgram < kNumSupportedAudioPrograms && bSrcAudio[nProgram];
}

void ClientDataImpl::GetAudioRcvAddress(unsigned nProgram, sockaddr_in& siOut) const {
  if (nProgram < kNumSupportedAudioPrograms) siOut = siUdpRcvAddress[nProgram];
}

void ClientDataImpl::GetAudioSrcAddress(unsigned nProgram, sockaddr_in& siOut) const {
  if (nProgram < kNumSupportedAudioPrograms) siOut = siUdpSrcAddress[nProgram];
}

void ClientDataImpl::SetTicket(const char* chpTicket, int nLen) {
  if (nLen < 0 || nLen > static_cast<int>(nMAX_TICKET_LEN) || (nLen > 0 && chpTicket == nullptr)) {
    std::printf("davade 3539: improper ticket length of %d\n", nLen);
    nTicketLen = 0;
    return;
  }
  if (nLen > 0) std::memcpy(achTicket, chpTicket, static_cast<size_t>(nLen));
  nTicketLen = static_cast<uint32_t>(nLen);
  ttTicketAge = std::time(nullptr);
}

void ClientDataImpl::GetTicket(char* chpOut, unsigned& nLen, time_t& ttAge) const {
  if (chpOut != nullptr) std::memcpy(chpOut, achTicket, sizeof achTicket);
  nLen = nTicketLen;
  ttAge = ttTicketAge;
}

Client::Client() : Client(std::make_unique<MessageSocketImpl>()) {}

Client::Client(std::unique_ptr<MessageSocket> pSocket)
    : pmsMessageSocket(std::move(pSocket)), pimpl(std::make_unique<ClientDataImpl>()) {}

Client::Client(MessageSocket* pSocket) : Client(std::unique_ptr<MessageSocket>(pSocket)) {}

Client::Client(Client&& other) noexcept
    : pmsMessageSocket(std::move(other.pmsMessageSocket)),
      pimpl(std::move(other.pimpl)),
      nClientID(other.nClientID.load()),
      nClientState(other.nClientState.load()),
      _bLogHeldBack(other._bLogHeldBack) {}

Client& Client::operator=(Client&& other) noexcept {
  if (this == &other) return *this;
  pmsMessageSocket = std::move(other.pmsMessageSocket);
  pimpl = std::move(other.pimpl);
  nClientID.store(other.nClientID.load());
  nClientState.store(other.nClientState.load());
  _bLogHeldBack = other._bLogHeldBack;
  return *this;
}

Client::~Client() = default;

void Client::SetMessageSocket(std::unique_ptr<MessageSocket> pSocket) { pmsMessageSocket = std::move(pSocket); }

void Client::SetMessageSocket(MessageSocket* pSocket) { pmsMessageSocket.reset(pSocket); }

void Client::GetAddress(sockaddr_in& siOut) const {
  if (pmsMessageSocket) {
    pmsMessageSocket->GetAddress(siOut);
  } else {
    siOut = sockaddr_in{};
  }
}

void Client::GetMsgSockFileDesc(int& nOut) const { nOut = getMsgSockFileDesc(); }

int Client::getMsgSockFileDesc() const { return pmsMessageSocket ? pmsMessageSocket->getMsgSockFileDesc() : -1; }

bool Client::operator==(const Client& other) const { return other.getMsgSockFileDesc() == getMsgSockFileDesc(); }

}  // namespace DavAde
