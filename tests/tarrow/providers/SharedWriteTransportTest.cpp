// Frames written from a thread of their own while websocketpp writes its
// own (text messages, pings, the close) on the I/O thread, read back by
// Python's websockets (the rig's stand-in): each arrives whole, in order,
// and the stream closes cleanly. The send buffer is kept small, so that
// frames often go out in parts and wait behind each other.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "FakeWsServer.h"
#include "SharedWriteTransport.h"
#include "WebSocketFrames.h"

namespace {

using Client = websocketpp::client<SharedWriteConfig<websocketpp::config::asio_client>>;
using asr_test::FakeWsServer;
using asr_test::RunUntil;

// Every length form of the frame header (7-bit, 16-bit, 64-bit), an audio
// frame's, and frames far larger than the send buffer.
constexpr size_t kSizes[] = {1, 125, 126, 640, 4000, 65535, 65536, 100000};
constexpr int kFrames = 48;
constexpr int kTexts = 200;

std::string Payload(int n) {
  std::string s(kSizes[static_cast<size_t>(n) % std::size(kSizes)], '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((static_cast<size_t>(n) * 131 + i * 7) & 0xff);
  return s;
}

// A client of the stand-in with its I/O context on a thread of its own.
class Link {
 public:
  explicit Link(const std::string& uri) {
    _client.clear_access_channels(websocketpp::log::alevel::all);
    _client.clear_error_channels(websocketpp::log::elevel::all);
    _client.init_asio(&_ioc);
    _client.set_open_handler([this](websocketpp::connection_hdl) {
      con->get_socket().set_option(boost::asio::socket_base::send_buffer_size(4096));
      con->openCallerWrites();
      _opened.set_value();
    });
    websocketpp::lib::error_code ec;
    con = _client.get_connection(uri, ec);
    if (con) _client.connect(con);
    _thread = std::thread([this] { _ioc.run(); });
  }
  ~Link() {
    _work.reset();
    _ioc.stop();
    _thread.join();
    // Before the context its socket belongs to.
    con.reset();
  }
  [[nodiscard]] bool waitOpen() {
    return _opened.get_future().wait_for(asr_test::kEventLimit) == std::future_status::ready;
  }
  void post(std::function<void()> f) { boost::asio::post(_ioc, std::move(f)); }

  Client::connection_ptr con;

 private:
  boost::asio::io_context _ioc;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _work{_ioc.get_executor()};
  Client _client;
  std::promise<void> _opened;
  std::thread _thread;
};

TEST(SharedWriteTransport, FramesFromAnotherThreadKeepTheStreamWhole) {
  boost::asio::io_context ioc;
  FakeWsServer server(ioc, {{}, ""});
  Link link(server.uri());
  ASSERT_TRUE(link.con);
  ASSERT_TRUE(link.waitOpen());

  // The I/O thread sends a text (and every tenth time a ping) per turn,
  // while the writer thread writes its frames.
  std::vector<std::string> texts;
  for (int i = 0; i < kTexts; ++i) texts.push_back("text " + std::to_string(i));
  std::function<void(int)> sendText = [&](int i) {
    if (i == kTexts) return;
    EXPECT_FALSE(link.con->send(texts[static_cast<size_t>(i)], websocketpp::frame::opcode::text));
    if (i % 10 == 0) {
      websocketpp::lib::error_code ec;
      link.con->ping("p", ec);
      EXPECT_FALSE(ec);
    }
    link.post([&sendText, i] { sendText(i + 1); });
  };
  std::vector<std::string> frames;
  for (int i = 0; i < kFrames; ++i) frames.push_back(Payload(i));
  std::thread writer([&] {
    WebSocketMaskingKeys keys;
    for (const std::string& f : frames) EXPECT_FALSE(link.con->writeFrame(MaskedBinaryFrame(f.data(), f.size(), keys)));
  });
  link.post([&] { sendText(0); });
  writer.join();

  ASSERT_TRUE(RunUntil(ioc, [&] {
    return server.count("binary", 1) == frames.size() && server.count("text", 1) == texts.size();
  })) << server.count("binary", 1) << " frames, " << server.count("text", 1) << " texts";
  EXPECT_EQ(server.binaryFrames(1), frames);
  EXPECT_EQ(server.textFrames(1), texts);

  link.post([&] { link.con->close(websocketpp::close::status::normal, "done"); });
  ASSERT_TRUE(RunUntil(ioc, [&] { return server.count("closed", 1) == 1; }));
  EXPECT_EQ(server.eventsOf("closed", 1)[0]["code"].asInt(), 1000) << "the stream was not whole";
  // Nothing follows the close frame.
  WebSocketMaskingKeys keys;
  EXPECT_EQ(link.con->writeFrame(MaskedBinaryFrame("late", 4, keys)),
            websocketpp::error::make_error_code(websocketpp::error::invalid_state));
}

}  // namespace
