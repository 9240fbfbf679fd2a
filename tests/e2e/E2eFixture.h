// One real castellan on a throwaway database with a sample company: access
// code NEWS (service 1, primary encoder enc1), its defaultchat code, a relay
// account and the members' accounts, all with cheap Argon2id hashes; and
// the stand-in relay and clients that talk to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "CastellanHarness.h"
#include "StandIns.h"

namespace e2e_test {

using voro_standins::Received;
using voro_standins::StandInClient;
using voro_standins::StandInRelay;

extern const char* const kCompany;
extern const char* const kCode;

// Account names; every account's password is its name with "-pw".
enum class Role { kEncoder, kCaptioner, kMonitor };

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Lines added to the server's [General] settings.
  virtual std::string ExtraGeneralSettings() const { return ""; }
  // Whole sections after those (a later key replaces an earlier one).
  virtual std::string ExtraServerSections() const { return ""; }

  // A stand-in relay, logged in and announcing its ports.
  void StartRelay();
  // A client logged in and attached to the relay; for joining accounts the
  // attachment is done when its defaultchat answer came.
  std::unique_ptr<StandInClient> Attached(const std::string& name, Role role, StandInRelay* via = nullptr);
  // Another relay account's stand-in (relay2 is the one the fixture has).
  std::unique_ptr<StandInRelay> StartOtherRelay(const std::string& name, uint16_t tcpPort);
  // Joins the access code and waits for the positive answer.
  void JoinCode(StandInClient& c, const std::string& code);

  std::string Sql(const std::string& sql) const { return server.db.Scalar(sql); }
  bool Exec(const std::string& sql) const { return server.db.Exec(sql); }
  // Polls until the query's first cell reads `want`.
  bool WaitSql(const std::string& sql, const std::string& want, int seconds) const;
  // The links of currentlink touching `id` (or all with id 0), as
  // "from>to:class" sorted and joined by spaces, classes in hex.
  std::string Links(uint32_t id = 0) const;
  // The relay's routes in the same form.
  std::string Routes(uint32_t id = 0) const;
  // Routing updates reach the relay a moment after the rows change: waits
  // until the relay's routes (touching id, or all) read `want`, or match
  // the link rows when want is null.
  bool RoutesBecome(const char* want, uint32_t id = 0, int seconds = 10) const;
  // Events of the event log for one user, in order, joined by "|".
  std::string Events(const std::string& user) const;
  // Waits for a chat whose text is `text` exactly.
  std::optional<Received> TakeChat(StandInClient& c, const std::string& text, int seconds = 10);
  // The audio DES key the answer carries, unwrapped for the client, as hex.
  std::string AnswerDesKeyHex(StandInClient& c, const Received& answer) const;
  std::string StoredDesKeyHex(uint32_t encoder) const;

  castellan_test::RunningServer server;
  std::shared_ptr<voro_standins::PublicKey> key;
  std::unique_ptr<StandInRelay> relay;
};

// A relay with encoder enc1 and captioners cap1 and cap2, both joined to kCode.
class EncoderAndTwoCaptioners : public E2eTest {
 protected:
  void SetUp() override;

  std::unique_ptr<StandInClient> enc, a, b;
};

std::string Hex(const std::string& bytes);
bool IsChat(const Received& m, const std::string& text);

}  // namespace e2e_test
