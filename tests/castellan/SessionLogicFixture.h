// Session logic of the connection server called directly (as the main loop
// and the workers call it) against a real PostgreSQL: rows are set up with a
// superuser connection, and what the server sends is read back from the
// relays' out-queues.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CastellanGlobals.h"
#include "NetMessage.h"
#include "SessionTestKit.h"
#include "VoroDBConn.h"

namespace voro_test {

// One queued message as the relay would receive it.
struct Queued {
  std::shared_ptr<DavAde::NetMessage> msg;
  long type() const { return msg->GetNetMsgType().lValue; }
  uint32_t sender() const {
    uint32_t id = 0;
    msg->GetSenderID(id);
    return id;
  }
  uint32_t dest() const {
    uint32_t id = 0;
    msg->GetDestID(id);
    return id;
  }
  template <class T>
  T as() const {
    return T(msg->Data(), msg->Length());
  }
};

class SessionLogicTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kServerId = 77;

  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Everything queued for the relay since the last call, in order.
  static std::vector<Queued> Drain(int relayId);
  // The chat texts among them (from "SERVER"), in order.
  static std::vector<std::string> ChatTexts(const std::vector<Queued>& msgs);
  static std::string Q(const std::string& sql) { return _admin->Scalar(sql); }
  static void Exec(const std::string& sql) { ASSERT_TRUE(_admin->Exec(sql)) << sql; }
  static int Count(const std::string& sql) { return std::stoi("0" + Q(sql)); }
  static void Account(const std::string& company, const std::string& user, const std::string& type);
  // A live session; relay 0 for one attached nowhere.
  static void Session(uint32_t id, const std::string& company, const std::string& user, const std::string& code,
                      uint32_t flags, uint32_t relay);
  static void Code(const std::string& company, const std::string& code, int service,
                   const std::string& primaryEncoderUser);
  // Writes every queued event-log row and waits for it.
  static void FlushEvents();
  static int Links(uint32_t to, uint32_t from, int cls);

  static SessionDatabase* _db;
  static AdminConn* _admin;
  // The binary's database; a binary that may run beside another sets its own
  // before the first suite starts.
  static const char* _sDatabaseName;
  std::unique_ptr<VoroDBConn> _dbc;
};

}  // namespace voro_test
