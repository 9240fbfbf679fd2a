#include "TicketCheck.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

#include "KTicket.h"
#include "LogLimit.h"
#include "RelayConnectNetMessage.h"
#include "ServerLog.h"

namespace ferryman {

namespace {

// Tickets come with every connection and every UDP registration, forged
// ones included: their refusals are bounded however long they come.
LogLimit& RefusalLines() {
  static LogLimit limit("ticket rejected", LogLimit::kPeerLinesPerWindow, LogLimit::kPeerWindowSecs,
                        LogLimit::kPeerMaxWindowSecs);
  return limit;
}

}  // namespace

TicketVerdict CheckTicket(const DavAde::RelayConnectNetMessage& relayConnect, uint32_t peerAddress,
                          const DES_key_schedule& schedule, time_t now, PeriodLimit<uint32_t>& idLimit) {
  const uint32_t nClientID = relayConnect.GetClientID();
  unsigned char achTicket[DavAde::RelayConnectNetMessage::nMAX_TICKET_LEN] = {};
  int nLen = 0;
  relayConnect.GetTicket(achTicket, nLen);
  if (nLen <= 0 || nLen < DavAde::KTicket::KTICKET_SIZE) {
    if (RefusalLines().Allow()) writeToLog(true, "ticket rejected: improper length\n");
    return TicketVerdict::kImproperLength;
  }
  // Whole blocks from the start until they cover the ticket; bytes past the
  // ticket's length are zero.
  unsigned char achPlain[sizeof achTicket] = {};
  DavAde::DesEcbBlocks(achTicket, achPlain, (static_cast<size_t>(nLen) + 7) / 8, schedule, false);
  const DavAde::KTicket ticket(gsl::span<const unsigned char>(achPlain, DavAde::KTicket::KTICKET_SIZE));
  uint32_t nTicketID = 0;
  int32_t lTicketAddr = 0;
  time_t ttStamp = 0;
  ticket.GetClientID(nTicketID);
  ticket.GetClientAddr(lTicketAddr);
  ticket.GetTimeStamp(ttStamp);

  const long long diff = std::llabs(static_cast<long long>(now) - static_cast<long long>(ttStamp));
  const bool bIdMatch = nTicketID == nClientID;
  const bool bTimeMatch = diff < kTicketWindowSecs;
  if (bIdMatch && bTimeMatch) {
    if (!idLimit.Count(nClientID, now)) {
      if (RefusalLines().Allow()) {
        writeToLog(true, "Rejecting ticket for client %u based on temporary connection limits for this ID!\n",
                   nClientID);
      }
      return TicketVerdict::kIdLimit;
    }
    return TicketVerdict::kAccepted;
  }
  if (!bIdMatch) {
    if (RefusalLines().Allow()) {
      writeToLog(true,
                 "Client login ticket rejected for registration info mismatch - plaintext/established info - id=%u, "
                 "addr=%lu, time=%lu, info in ticket - id=%u, addr=%u, time=%lu\n",
                 nClientID, static_cast<unsigned long>(peerAddress), static_cast<unsigned long>(now), nTicketID,
                 static_cast<uint32_t>(lTicketAddr), static_cast<unsigned long>(ttStamp));
    }
    return TicketVerdict::kIdMismatch;
  }
  if (diff > kTicketLargeMismatchSecs && RefusalLines().Allow()) {
    writeToLog(true,
               "Login ticket rejected with large time mismatch - plaintext/established info - id=%u, addr=%lu, "
               "time=%lu, info in ticket - id=%u, addr=%u, time=%lu\n",
               nClientID, static_cast<unsigned long>(peerAddress), static_cast<unsigned long>(now), nTicketID,
               static_cast<uint32_t>(lTicketAddr), static_cast<unsigned long>(ttStamp));
  }
  return TicketVerdict::kTimeMismatch;
}

void DrawTicketKey(unsigned char achKey[8], DES_key_schedule& schedule) {
  for (;;) {
    DES_cblock key;
    if (RAND_bytes(key, sizeof key) != 1) continue;
    DES_set_odd_parity(&key);
    if (DES_set_key_checked(&key, &schedule) == 0) {
      std::memcpy(achKey, key, 8);
      return;
    }
  }
}

}  // namespace ferryman
