// The ticket check and the admission limits, with tickets made the way the
// connection server makes them (a KTicket under the relay's DES key).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>

#include <openssl/des.h>

#include <cstring>
#include <string>

#include "KTicket.h"
#include "RelayConnectNetMessage.h"
#include "TicketCheck.h"

namespace ferryman {
namespace {

constexpr time_t kNow = 1800000000;

struct Keys {
  unsigned char key[8];
  DES_key_schedule schedule;
  Keys() { DrawTicketKey(key, schedule); }
};

std::string Encrypt(const DavAde::KTicket& t, DES_key_schedule& ks) {
  unsigned char plain[16] = {};
  int len = 0;
  t.SerializeToChars(gsl::span<unsigned char>(plain, sizeof plain), &len);
  std::string out(16, '\0');
  for (int off = 0; off < 16; off += 8) {
    DES_cblock in;
    DES_cblock enc;
    std::memcpy(in, plain + off, 8);
    DES_ecb_encrypt(&in, &enc, &ks, DES_ENCRYPT);
    std::memcpy(&out[static_cast<size_t>(off)], enc, 8);
  }
  return out;
}

DavAde::RelayConnectNetMessage Presented(uint32_t id, const std::string& ticket) {
  return DavAde::RelayConnectNetMessage(id, reinterpret_cast<const unsigned char*>(ticket.data()),
                                        static_cast<int>(ticket.size()));
}

TEST(TicketCheck, JudgesIdTimeAndKey) {
  Keys relay, other;
  struct Case {
    const char* name;
    uint32_t presentedId;
    uint32_t ticketId;
    long age;  // seconds before now (negative: from the future)
    bool otherKey;
    size_t cut;  // bytes presented, 0 for all
    TicketVerdict want;
  } const kCases[] = {
      {"fresh", 7, 7, 0, false, 0, TicketVerdict::kAccepted},
      {"299 s old", 7, 7, 299, false, 0, TicketVerdict::kAccepted},
      {"299 s ahead", 7, 7, -299, false, 0, TicketVerdict::kAccepted},
      {"300 s old", 7, 7, 300, false, 0, TicketVerdict::kTimeMismatch},
      {"601 s old", 7, 7, 601, false, 0, TicketVerdict::kTimeMismatch},
      {"issued for 7, presented as 8", 8, 7, 0, false, 0, TicketVerdict::kIdMismatch},
      {"another relay's key", 7, 7, 0, true, 0, TicketVerdict::kIdMismatch},
      {"cut inside its second block", 7, 7, 0, false, 12, TicketVerdict::kTimeMismatch},
      {"11 bytes", 7, 7, 0, false, 11, TicketVerdict::kImproperLength},
      {"empty", 7, 7, 0, false, 16 + 1, TicketVerdict::kImproperLength},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PeriodLimit<uint32_t> limit(kMaxNewLoginsPerIDPerSec);
    std::string t = Encrypt(DavAde::KTicket(c.ticketId, 0x0100007f, kNow - c.age),
                            c.otherKey ? other.schedule : relay.schedule);
    if (c.cut == 17) {
      t.clear();
    } else if (c.cut != 0) {
      t.resize(c.cut);
    }
    EXPECT_EQ(CheckTicket(Presented(c.presentedId, t), 0x0100007f, relay.schedule, kNow, limit), c.want);
  }
}

TEST(TicketCheck, NinePerIdPerPeriodThenAFreshPeriod) {
  Keys relay;
  PeriodLimit<uint32_t> limit(kMaxNewLoginsPerIDPerSec);
  const std::string t = Encrypt(DavAde::KTicket(7, 0, kNow), relay.schedule);
  const std::string u = Encrypt(DavAde::KTicket(9, 0, kNow), relay.schedule);
  for (int i = 1; i <= 9; ++i) {
    EXPECT_EQ(CheckTicket(Presented(7, t), 0, relay.schedule, kNow + 1, limit), TicketVerdict::kAccepted) << i;
  }
  EXPECT_EQ(CheckTicket(Presented(7, t), 0, relay.schedule, kNow + 2, limit), TicketVerdict::kIdLimit);
  EXPECT_EQ(CheckTicket(Presented(9, u), 0, relay.schedule, kNow + 2, limit), TicketVerdict::kAccepted)
      << "another id has its own count";
  // The period began at the first check; more than 10 s later all counts go.
  EXPECT_EQ(CheckTicket(Presented(7, t), 0, relay.schedule, kNow + 11, limit), TicketVerdict::kIdLimit);
  EXPECT_EQ(CheckTicket(Presented(7, t), 0, relay.schedule, kNow + 12, limit), TicketVerdict::kAccepted);
}

TEST(AcceptLimit, NinetyNineAcceptsPerAddressPerPeriod) {
  PeriodLimit<std::string> limit(kMaxNewConnectsPerIPPerSec);
  for (int i = 1; i <= 99; ++i) EXPECT_TRUE(limit.Count("127.0.0.1", 100)) << i;
  EXPECT_FALSE(limit.Count("127.0.0.1", 105));
  EXPECT_TRUE(limit.Count("127.0.0.2", 105));
  EXPECT_FALSE(limit.Count("127.0.0.1", 110)) << "ten seconds are still the same period";
  EXPECT_TRUE(limit.Count("127.0.0.1", 111));
}

TEST(TicketKey, OddParityAndNotWeak) {
  for (int i = 0; i < 50; ++i) {
    Keys k;
    DES_cblock key;
    std::memcpy(key, k.key, 8);
    EXPECT_EQ(DES_check_key_parity(&key), 1);
    EXPECT_EQ(DES_is_weak_key(&key), 0);
  }
}

}  // namespace
}  // namespace ferryman
