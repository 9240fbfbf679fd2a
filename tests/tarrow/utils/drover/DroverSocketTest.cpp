#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DroverPacket.h"
#include "DroverSocket.h"
#include "LogPrint.h"
#include "TestDirs.h"
#include "TestSupport.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Records every log text, so tests can see what the engine would have logged.
class RecordingLog : public VoroAPI::LogPrint {
 public:
  void printToLog_str(const std::string& text) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _lines.push_back(text);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(_mutex);
    return std::exchange(_lines, {});
  }

 private:
  std::mutex _mutex;
  std::vector<std::string> _lines;
};

bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The Python stand-in for the supervisor, run as a child process; its events
// arrive as JSON lines on a pipe.
class Supervisor {
 public:
  explicit Supervisor(const std::string& socketPath, const char* mode = "read") {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const std::string script = voro_test::SourcePath("tests/tarrow/utils/drover/drover_listener.py");
    std::vector<char*> argv = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                               const_cast<char*>(socketPath.c_str()), const_cast<char*>(mode), nullptr};
    const int rc = posix_spawn(&_pid, "/usr/bin/python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    _fd = fds[0];
    if (rc != 0) throw std::runtime_error("cannot start python3");
    const Json::Value ready = next();
    if (ready["event"].asString() != "ready") throw std::runtime_error("listener did not start");
  }
  ~Supervisor() {
    stop();
    ::close(_fd);
  }

  // Gone at once, as a crashed supervisor would be; its socket file stays.
  void stop() {
    if (_pid <= 0) return;
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
    _pid = -1;
  }

  // The next event, waiting at most 10 s; a null value on time-out.
  Json::Value next() {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      const auto nl = _buffer.find('\n');
      if (nl != std::string::npos) {
        const std::string line = _buffer.substr(0, nl);
        _buffer.erase(0, nl + 1);
        Json::Value v;
        std::string errors;
        std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        if (!reader->parse(line.data(), line.data() + line.size(), &v, &errors)) ADD_FAILURE() << line;
        return v;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd pfd{_fd, POLLIN, 0};
      if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) {
        ADD_FAILURE() << "no event from the listener";
        return Json::Value();
      }
      char chunk[4096];
      const ssize_t n = ::read(_fd, chunk, sizeof chunk);
      if (n <= 0) {
        ADD_FAILURE() << "listener output ended";
        return Json::Value();
      }
      _buffer.append(chunk, static_cast<size_t>(n));
    }
  }

  // The next event, which must be of `kind`.
  Json::Value expect(const char* kind) {
    Json::Value v = next();
    EXPECT_EQ(v["event"].asString(), kind) << v.toStyledString();
    return v;
  }

  // The payload of the next frame, parsed.
  Json::Value nextPayload() {
    const Json::Value frame = expect("frame");
    Json::Value payload;
    std::istringstream in(frame["payload"].asString());
    in >> payload;
    return payload;
  }

 private:
  pid_t _pid = -1;
  int _fd = -1;
  std::string _buffer;
};

boost::asio::io_context& Io() {
  static boost::asio::io_context io;
  return io;
}

class DroverSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VoroAPI::SetVoroAPILogPrinter(&_log);
    _log.take();
  }
  void TearDown() override {
    DroverSocket::close();
    DroverSocket::setTimeout(DroverSocket::kDefaultTimeout);
    VoroAPI::SetVoroAPILogPrinter(&VoroAPI::defaultPrinter);
  }
  std::string socketPath() const { return _dir.file("drover.sock"); }

  RecordingLog _log;
  voro_test::TempDir _dir;
};

// Must run first: only a fresh process is in the not-set-up state.
TEST_F(DroverSocketTest, BeforeSetUpPacketsAreOnlyLogged) {
  const auto dropped = DroverSocket::droppedPacketCount();
  DroverPacket::create()->voroStatus("Connecting...")->send();
  const auto lines = _log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "WARNING: Failed to send DroverPacket to Drover (not connected). Contents: "
            "{\"VoroStatus\":\"Connecting...\",\"jobID\":\"\",\"type\":\"STATUS\"}\n");
  EXPECT_EQ(DroverSocket::droppedPacketCount(), dropped + 1);
}

TEST_F(DroverSocketTest, StartupPacketAndWorkedExample) {
  Supervisor supervisor(socketPath());
  ASSERT_TRUE(DroverSocket::initDroverIPC("unset", socketPath(), Io()));
  supervisor.expect("accept");
  const Json::Value startup = supervisor.expect("frame");
  EXPECT_EQ(startup["head"].asString(), "0063");
  EXPECT_EQ(startup["payload"].asString(),
            R"({"AsrStatus":"Startup","AvgConf":0,"VoroStatus":"Startup","WPM":0,"jobID":"unset","type":"STARTUP"})");
  EXPECT_EQ(_log.take(), std::vector<std::string>{"Established connection to Drover!\n"});

  // A 300-byte payload: the frame starts 0x01 0x2C.
  auto big = DroverPacket::create();
  const size_t overhead = DroverSocket::compactJson(DroverPacket::create()->errorReason("")->data).size() +
                          std::string(R"(,"jobID":"unset")").size();
  big->errorReason(std::string(300 - overhead, 'e'))->send();
  const Json::Value frame = supervisor.expect("frame");
  EXPECT_EQ(frame["head"].asString(), "012c");
  EXPECT_EQ(frame["length"].asInt(), 300);

  // A bare packet is neither sent nor logged; the next one shows that nothing
  // came in between.
  DroverPacket::create()->send();
  DroverPacket::create("TIMESTAMP")->timestamp("first_asr_result")->timestamp("connected_asr_engine")->send();
  const Json::Value stamps = supervisor.nextPayload();
  EXPECT_EQ(stamps["type"].asString(), "TIMESTAMP");
  EXPECT_EQ(stamps["timestamps"].size(), 2u);
  EXPECT_TRUE(_log.take().empty());

  // Recogniser texts may hold any bytes; the listener's strict parser still
  // reads them (bad UTF-8 becomes U+FFFD).
  DroverPacket::create()->errorReason("caf\xc3\xa9 \xff\xfe \x01 end\xc3")->send();
  EXPECT_EQ(supervisor.nextPayload()["ErrorReason"].asString(),
            "caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd \x01 end\xef\xbf\xbd");
}

TEST_F(DroverSocketTest, CallersJobIdIsReplacedAndKept) {
  Supervisor supervisor(socketPath());
  ASSERT_TRUE(DroverSocket::initDroverIPC("job-42", socketPath(), Io()));
  supervisor.expect("accept");
  supervisor.expect("frame");
  Json::Value value(Json::objectValue);
  value["type"] = "STATUS";
  value["jobID"] = "someone-else";
  DroverSocket::sendPacket(value);
  EXPECT_EQ(value["jobID"].asString(), "job-42");
  EXPECT_EQ(supervisor.nextPayload()["jobID"].asString(), "job-42");
}

TEST_F(DroverSocketTest, OversizedPacketIsRefusedAndFramingHolds) {
  Supervisor supervisor(socketPath());
  ASSERT_TRUE(DroverSocket::initDroverIPC("job", socketPath(), Io()));
  supervisor.expect("accept");
  supervisor.expect("frame");
  _log.take();
  const auto dropped = DroverSocket::droppedPacketCount();

  DroverPacket::create()->errorReason(std::string(70000, 'x'))->send();
  const auto lines = _log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(StartsWith(lines[0], "WARNING: DroverPacket of 70048 bytes is too long")) << lines[0].substr(0, 80);
  EXPECT_EQ(DroverSocket::droppedPacketCount(), dropped + 1);

  // The largest payload that fits still goes through, and so does the next.
  auto edge = DroverPacket::create();
  const size_t overhead = DroverSocket::compactJson(DroverPacket::create()->errorReason("")->data).size() +
                          std::string(R"(,"jobID":"job")").size();
  edge->errorReason(std::string(65535 - overhead, 'y'))->send();
  const Json::Value frame = supervisor.expect("frame");
  EXPECT_EQ(frame["head"].asString(), "ffff");
  DroverPacket::create()->voroStatus("Listening")->send();
  EXPECT_EQ(supervisor.nextPayload()["VoroStatus"].asString(), "Listening");
}

TEST_F(DroverSocketTest, TooLongPathIsAFailedConnect) {
  const std::string path = "/tmp/" + std::string(103, 'p');  // 108 bytes
  EXPECT_FALSE(DroverSocket::initDroverIPC("job", path, Io()));
  const auto lines = _log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(StartsWith(lines[0], "WARNING: Failed to establish connection to Drover: ")) << lines[0];
}

// The supervisor absent, then present, then gone, then back: no packet waits
// for it, and the first packet after each change of state reconnects.
TEST_F(DroverSocketTest, ReconnectsOnTheNextPacket) {
  EXPECT_FALSE(DroverSocket::initDroverIPC("job-r", socketPath(), Io()));
  auto lines = _log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(StartsWith(lines[0], "WARNING: Failed to establish connection to Drover: ")) << lines[0];

  // Absent: each packet is lost after one attempt, which fails as the one
  // already said did; it is counted, not said again (status packets come
  // several a second while captioning).
  for (int i = 0; i < 50; ++i) DroverPacket::create()->voroStatus("Connecting...")->send();
  lines = _log.take();
  EXPECT_TRUE(lines.empty()) << lines.size() << " lines, the first: " << lines[0];

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Present: the triggering packet is lost, the supervisor sees the start-up
    // packet, and the packet after it arrives.
    auto supervisor = std::make_unique<Supervisor>(socketPath());
    DroverPacket::create()->voroStatus("Triggering")->send();
    supervisor->expect("accept");
    EXPECT_EQ(supervisor->nextPayload()["type"].asString(), "STARTUP");
    DroverPacket::create()->voroStatus("Captioning")->send();
    EXPECT_EQ(supervisor->nextPayload()["VoroStatus"].asString(), "Captioning");
    lines = _log.take();
    ASSERT_EQ(lines.size(), 2u);
    // The run of failures ends with its count (the first run also holds
    // the failures of the tests before, in this process's one socket).
    const std::string working = "INFO: the supervisor's status socket: working again after ";
    ASSERT_TRUE(StartsWith(lines[0], working)) << lines[0];
    const int failures = std::atoi(lines[0].c_str() + working.size());
    if (round == 0) {
      EXPECT_GE(failures, 51) << lines[0];
    } else {
      EXPECT_EQ(failures, 1) << lines[0];
    }
    EXPECT_EQ(lines[1], "Established connection to Drover!\n");

    // Gone: the first send fails, and later packets each try once more.
    supervisor->stop();
    const auto dropped = DroverSocket::droppedPacketCount();
    DroverPacket::create()->voroStatus("Lost")->send();
    DroverPacket::create()->voroStatus("Lost again")->send();
    EXPECT_EQ(DroverSocket::droppedPacketCount(), dropped + 2);
    lines = _log.take();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(StartsWith(lines[0], "WARNING: Failed to sendPacket to Drover: ")) << lines[0];
  }
}

// A supervisor that accepts and never reads: once its buffer is full, each
// packet waits no longer than the time-out and is dropped.
TEST_F(DroverSocketTest, StalledSupervisorNeverBlocks) {
  Supervisor supervisor(socketPath(), "stall");
  DroverSocket::setTimeout(std::chrono::milliseconds(20));
  ASSERT_TRUE(DroverSocket::initDroverIPC("job-s", socketPath(), Io()));
  supervisor.expect("accept");
  const auto dropped = DroverSocket::droppedPacketCount();
  const std::string filler(60000, 'f');
  int sent = 0;
  while (DroverSocket::droppedPacketCount() == dropped && sent < 1000) {
    DroverPacket::create()->errorReason(filler)->send();
    ++sent;
  }
  EXPECT_LT(sent, 1000) << "the socket never filled";
  bool timedOut = false;
  for (const auto& line : _log.take()) timedOut = timedOut || line.find("send timed out") != std::string::npos;
  EXPECT_TRUE(timedOut);
}

TEST_F(DroverSocketTest, AfterCloseOnlyLogs) {
  Supervisor supervisor(socketPath());
  ASSERT_TRUE(DroverSocket::initDroverIPC("job-c", socketPath(), Io()));
  EXPECT_EQ(supervisor.expect("accept")["conn"].asInt(), 1);
  supervisor.expect("frame");
  DroverPacket::create()->setShutdownPacket()->send();
  EXPECT_EQ(supervisor.nextPayload()["type"].asString(), "SHUTDOWN");
  DroverSocket::close();
  supervisor.expect("closed");
  _log.take();

  DroverPacket::create()->voroStatus("After close")->send();
  const auto lines = _log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(StartsWith(lines[0], "WARNING: Failed to send DroverPacket to Drover (not connected)."));

  // Had the packet reconnected, this connection would not be the second.
  ASSERT_TRUE(DroverSocket::initDroverIPC("job-c", socketPath(), Io()));
  EXPECT_EQ(supervisor.expect("accept")["conn"].asInt(), 2);
}

// Packets from several threads arrive whole, each in one frame.
TEST_F(DroverSocketTest, ThreadsSendWholeFrames) {
  Supervisor supervisor(socketPath());
  ASSERT_TRUE(DroverSocket::initDroverIPC("job-t", socketPath(), Io()));
  supervisor.expect("accept");
  supervisor.expect("frame");
  constexpr int kThreads = 4, kPackets = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPackets; ++i)
        DroverPacket::create()->track(std::to_string(t))->errorReason(std::string(100 + i * 7, 'a' + t))->send();
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kPackets; ++n) {
    const Json::Value p = supervisor.nextPayload();
    const int t = std::stoi(p["Track"].asString());
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(p["ErrorReason"].asString(), std::string(100 + next[t] * 7, 'a' + t));
    ++next[t];
  }
}

}  // namespace
