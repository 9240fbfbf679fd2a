// Members on another relay than their encoder: castellan orders a trunk
// between the two relays and gives the encoder's relay one trunk route per
// class, however many members listen on the other relay.
#include <string>

#include "ConnectOrderNetMessage.h"
#include "E2eFixture.h"
#include "NetMessageType.h"

namespace e2e_test {
namespace {

using DavAde::NetMessageType;

class Trunk : public E2eTest {};

TEST_F(Trunk, OneTrunkRoutePerClassAcrossRelays) {
  StartRelay();
  auto far = StartOtherRelay("relay2", 9760);
  ASSERT_FALSE(HasFailure());
  // The encoder prefers relay1, the captioners relay2.
  const std::string c = kCompany;
  ASSERT_TRUE(Exec("INSERT INTO relaypreference VALUES ('" + c + "', 'enc1', '" + c + "', 'relay1'), ('" + c +
                   "', 'cap1', '" + c + "', 'relay2'), ('" + c + "', 'cap2', '" + c + "', 'relay2')"));
  auto enc = Attached("enc1", Role::kEncoder, relay.get());
  auto a = Attached("cap1", Role::kCaptioner, far.get());
  auto b = Attached("cap2", Role::kCaptioner, far.get());
  ASSERT_FALSE(HasFailure());
  const uint32_t E = enc->id(), A = a->id(), B = b->id(), R2 = far->id();

  JoinCode(*a, kCode);
  // relay1 is told to open the trunk to relay2.
  auto order = relay->fromServer().Take(
      [&](const Received& m) {
        return m.type == NetMessageType::lCONN_ORDER &&
               static_cast<uint32_t>(m.As<DavAde::ConnectOrderNetMessage>().GetToID()) == R2;
      },
      10);
  EXPECT_TRUE(order);
  // The join's notice travels behind its routing updates.
  JoinCode(*b, kCode);

  auto trunkRoutes = [&](int cls) {
    int n = 0;
    for (const auto& r : relay->Routes()) n += (r.from == E && r.to == R2 && r.msgClass == cls) ? 1 : 0;
    return n;
  };
  const int kClasses[] = {0xc0, 0x40, 0x80};
  for (int cls : kClasses) {
    SCOPED_TRACE(cls);
    EXPECT_EQ(trunkRoutes(cls), 1) << "two listeners on relay2, one trunk route on relay1";
    EXPECT_TRUE(far->HasRoute(E, A, cls));
    EXPECT_TRUE(far->HasRoute(E, B, cls));
  }

  // One listener goes: the trunk route stays for the other; then none.
  struct Step {
    const char* name;
    StandInClient* who;
    int left;
  } const kSteps[] = {{"cap2 lost", b.get(), 1}, {"cap1 lost", a.get(), 0}};
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    s.who->DropFromRelay();
    EXPECT_TRUE(WaitSql("SELECT count(*) FROM currentlink WHERE clientfrom = " + std::to_string(E) + " AND clientto = " +
                            std::to_string(s.who->id()),
                        "0", 10));
    // The relay of the lost member hears first; the trunk's end was queued with it.
    for (int cls : kClasses) EXPECT_TRUE(far->WaitForRoute(E, s.who->id(), cls, false, 10));
    // An answer that relay1 carries to the encoder is queued after the loss
    // was handled, and the relay applies what it gets in order: once it is
    // there, so is any change of the trunk routes.
    ASSERT_TRUE(enc->AskACInfo(kCode));
    EXPECT_TRUE(relay->fromServer().Take(
        [&](const Received& m) { return m.type == NetMessageType::lAC_INFO_RESP && m.dest == E; }, 10));
    for (int cls : kClasses) {
      SCOPED_TRACE(cls);
      EXPECT_EQ(trunkRoutes(cls), s.left);
    }
  }
  far->Stop();
}

}  // namespace
}  // namespace e2e_test
