// The rig itself: the stand-in records and speaks over plain ws to an
// independent client (websocketpp's plain endpoint), follows its script, and
// the hand-run clock fires timers in order.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "FakeWsServer.h"
#include "ManualAsrClock.h"

namespace {

using asr_test::FakeWsServer;
using asr_test::RunUntil;
using PlainClient = websocketpp::client<websocketpp::config::asio_client>;

struct Client {
  explicit Client(boost::asio::io_context& ioc) {
    endpoint.clear_access_channels(websocketpp::log::alevel::all);
    endpoint.clear_error_channels(websocketpp::log::elevel::all);
    endpoint.init_asio(&ioc);
    endpoint.set_open_handler([this](websocketpp::connection_hdl) { ++opened; });
    endpoint.set_fail_handler([this](websocketpp::connection_hdl h) {
      ++failed;
      auto con = endpoint.get_con_from_hdl(h);
      httpStatus = con->get_response_code();
      failReason = con->get_ec().message();
    });
    endpoint.set_close_handler([this](websocketpp::connection_hdl h) {
      ++closed;
      closeCode = endpoint.get_con_from_hdl(h)->get_remote_close_code();
    });
    endpoint.set_message_handler([this](websocketpp::connection_hdl, PlainClient::message_ptr m) {
      received.push_back(m->get_payload());
    });
  }
  void connect(const std::string& uri) {
    websocketpp::lib::error_code ec;
    auto con = endpoint.get_connection(uri, ec);
    ASSERT_FALSE(ec) << ec.message();
    con->append_header("X-Probe", "42");
    hdl = con->get_handle();
    endpoint.connect(con);
  }
  PlainClient endpoint;
  websocketpp::connection_hdl hdl;
  int opened = 0, failed = 0, closed = 0;
  int httpStatus = 0;
  int closeCode = 0;
  std::string failReason;
  std::vector<std::string> received;
};

TEST(FakeWsServer, RecordsWhatItReceivesAndSpeaksOnCommand) {
  boost::asio::io_context ioc;
  FakeWsServer server(ioc);
  Client client(ioc);
  client.connect(server.uri("127.0.0.1", "/stream?lang=en"));
  ASSERT_TRUE(RunUntil(ioc, [&] { return client.opened == 1 && server.count("connect") == 1; }));
  EXPECT_EQ(server.eventsOf("connect")[0]["path"].asString(), "/stream?lang=en");
  EXPECT_EQ(server.header(1, "x-probe"), "42");

  client.endpoint.send(client.hdl, "hello", websocketpp::frame::opcode::text);
  const std::string bytes("\x00\x01\xfe\xff", 4);
  client.endpoint.send(client.hdl, bytes.data(), bytes.size(), websocketpp::frame::opcode::binary);
  ASSERT_TRUE(RunUntil(ioc, [&] { return server.count("binary", 1) == 1; }));
  EXPECT_EQ(server.textFrames(1), std::vector<std::string>{"hello"});
  EXPECT_EQ(server.binaryFrames(1), std::vector<std::string>{bytes});

  ASSERT_TRUE(server.sendText(1, "from the server"));
  ASSERT_TRUE(server.sendBinary(1, bytes));
  ASSERT_TRUE(RunUntil(ioc, [&] { return client.received.size() == 2; }));
  EXPECT_EQ(client.received, (std::vector<std::string>{"from the server", bytes}));

  ASSERT_TRUE(server.close(1, 4001, "bye"));
  ASSERT_TRUE(RunUntil(ioc, [&] { return client.closed == 1 && server.count("closed") == 1; }));
  EXPECT_EQ(client.closeCode, 4001);
}

TEST(FakeWsServer, FollowsItsScriptPerConnection) {
  boost::asio::io_context ioc;
  FakeWsServer server(ioc, {{}, R"({
    "connections": [
      [{"reject": 401, "body": "no"}],
      [{"expect": "text", "count": 2}, {"send_text": "got two"}, {"close": 1000, "reason": "done"}]
    ]})"});
  Client first(ioc);
  first.connect(server.uri());
  // The server's record of the refusal comes down its own pipe, and may
  // arrive after the client has read the answer.
  ASSERT_TRUE(RunUntil(ioc, [&] { return first.failed == 1 && server.count("rejected") == 1; }));
  EXPECT_EQ(first.httpStatus, 401) << first.failReason;

  Client second(ioc);
  second.connect(server.uri());
  ASSERT_TRUE(RunUntil(ioc, [&] { return second.opened == 1; }));
  second.endpoint.send(second.hdl, "a", websocketpp::frame::opcode::text);
  second.endpoint.send(second.hdl, "b", websocketpp::frame::opcode::text);
  ASSERT_TRUE(RunUntil(ioc, [&] { return second.closed == 1; }));
  EXPECT_EQ(second.received, std::vector<std::string>{"got two"});
  EXPECT_EQ(second.closeCode, 1000);
  ASSERT_TRUE(RunUntil(ioc, [&] { return server.count("script_done", 2) == 1; }));
}

TEST(ManualAsrClock, FiresTimersInOrderOfExpiryAsTimeMoves) {
  boost::asio::io_context ioc;
  asr_test::ManualAsrClock clock;
  ASSERT_EQ(&AsrClock::current(), &clock);
  const auto start = clock.now();
  std::vector<std::string> fired;
  auto late = clock.makeTimer(ioc);
  auto early = clock.makeTimer(ioc);
  auto cancelled = clock.makeTimer(ioc);
  late->expiresFromNow(boost::posix_time::milliseconds(300));
  late->asyncWait([&](const boost::system::error_code& ec) {
    fired.push_back("late " + std::to_string((clock.now() - start).total_milliseconds()) + (ec ? " error" : ""));
  });
  early->expiresFromNow(boost::posix_time::milliseconds(100));
  early->asyncWait([&](const boost::system::error_code& ec) {
    fired.push_back("early " + std::to_string((clock.now() - start).total_milliseconds()) + (ec ? " error" : ""));
    // Re-armed inside the span: fires within the same advance.
    early->expiresFromNow(boost::posix_time::milliseconds(50));
    early->asyncWait([&](const boost::system::error_code& ec2) {
      fired.push_back("again " + std::to_string((clock.now() - start).total_milliseconds()) + (ec2 ? " error" : ""));
    });
  });
  cancelled->expiresFromNow(boost::posix_time::milliseconds(10));
  cancelled->asyncWait([&](const boost::system::error_code& ec) {
    fired.push_back(ec == boost::asio::error::operation_aborted ? "cancelled" : "not cancelled");
  });
  cancelled->cancel();
  ioc.poll();
  EXPECT_EQ(fired, std::vector<std::string>{"cancelled"});

  clock.advanceMillis(99);
  EXPECT_EQ(fired.size(), 1u);
  clock.advanceMillis(301);
  EXPECT_EQ(fired, (std::vector<std::string>{"cancelled", "early 100", "again 150", "late 300"}));
  EXPECT_EQ(clock.now(), start + boost::posix_time::milliseconds(400));
  EXPECT_EQ(clock.waitingTimers(), 0u);

  // A timer destroyed while waiting reports the wait as cancelled.
  late->expiresFromNow(boost::posix_time::seconds(1));
  late->asyncWait([&](const boost::system::error_code& ec) {
    fired.push_back(ec == boost::asio::error::operation_aborted ? "destroyed" : "fired");
  });
  late.reset();
  ioc.restart();
  ioc.poll();
  EXPECT_EQ(fired.back(), "destroyed");
}

}  // namespace
