// The command-line client program in its three roles against a real
// castellan and a real ferryman: an encoder sending a WAV file as program
// audio, a captioner fed captions on standard input, a monitor following
// the access code. The encoder prints the captions as text, the captioner
// its feedback and the audio it heard, the monitor the code's feedback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LibraryClients.h"
#include "RelayFixture.h"
#include "TestDirs.h"
#include "TestSupport.h"

namespace ferryman_test {
namespace {

using namespace std::chrono_literals;

// One run of the client program: standard input from a pipe the test
// writes, standard output and error in files of their own.
class ClientProcess {
 public:
  ClientProcess(const std::string& dir, const std::string& name, const std::vector<std::string>& args)
      : _out(dir + "/" + name + ".out"), _err(dir + "/" + name + ".err") {
    // Made before the fork: the child only execs.
    const std::string binary = voro_test::ClientBinary();
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    _pid = fork();
    if (_pid == 0) {
      const int out = open(_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open(_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in[0], 0);
      dup2(out, 1);
      dup2(err, 2);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(binary.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    _stdin = in[1];
  }
  ~ClientProcess() {
    CloseInput();
    if (_pid > 0 && WaitExit(0) == -2) {
      kill(_pid, SIGKILL);
      (void)WaitExit(5);
    }
  }
  void Write(const std::string& text) {
    if (_stdin >= 0) {
      EXPECT_EQ(write(_stdin, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
  }
  void CloseInput() {
    if (_stdin >= 0) close(_stdin);
    _stdin = -1;
  }
  std::string Output() const { return voro_test::ReadFile(_out); }
  std::string Errors() const { return voro_test::ReadFile(_err); }
  // Waits for a line of standard output that starts with `prefix`; the line.
  std::string WaitLine(const std::string& prefix, std::chrono::seconds limit = 30s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
      const std::string out = "\n" + Output();
      for (size_t at = out.find("\n" + prefix); at != std::string::npos; at = out.find("\n" + prefix, at + 1)) {
        const size_t end = out.find('\n', at + 1);
        if (end != std::string::npos) return out.substr(at + 1, end - at - 1);
      }
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < until);
    return "";
  }
  // Waits until standard error holds `needle`.
  bool WaitError(const std::string& needle, std::chrono::seconds limit = 30s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (Errors().find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  // Waits until n lines of standard output start with `prefix`.
  bool WaitLines(const std::string& prefix, int n, std::chrono::seconds limit = 30s) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::string out = "\n" + Output();
      int count = 0;
      for (size_t at = out.find("\n" + prefix); at != std::string::npos; at = out.find("\n" + prefix, at + 1)) ++count;
      if (count >= n) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(50ms);
    }
  }
  void Signal(int sig) const {
    if (_pid > 0) kill(_pid, sig);
  }
  pid_t pid() const { return _pid; }
  // The exit status; -1 killed by a signal, -2 still running after the time.
  int WaitExit(int seconds) {
    if (_pid <= 0) return _status;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      int st = 0;
      if (waitpid(_pid, &st, WNOHANG) == _pid) {
        _pid = -1;
        _status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return _status;
      }
      if (std::chrono::steady_clock::now() >= until) return -2;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  std::string _out, _err;
  pid_t _pid = -1;
  int _stdin = -1;
  int _status = -1;
};

// A few seconds of speech-like sound: voiced syllables (a 140 Hz buzz with
// formant-like overtones) under a 4 Hz envelope, with breath noise, stereo
// at 48 kHz, written by Python's own wave module.
bool WriteSpeechWav(const std::string& path, double seconds) {
  const std::string script =
      "import math, random, struct, sys, wave\n"
      "rate, secs = 48000, float(sys.argv[2])\n"
      "random.seed(7)\n"
      "w = wave.open(sys.argv[1], 'wb'); w.setnchannels(2); w.setsampwidth(2); w.setframerate(rate)\n"
      "frames = bytearray()\n"
      "for i in range(int(rate * secs)):\n"
      "    t = i / rate\n"
      "    env = max(0.0, math.sin(2 * math.pi * 4 * t)) ** 2\n"
      "    v = sum(math.sin(2 * math.pi * 140 * k * t) / k for k in (1, 2, 3, 5, 7))\n"
      "    s = int(9000 * env * v / 2 + random.uniform(-300, 300))\n"
      "    s = max(-32768, min(32767, s))\n"
      "    frames += struct.pack('<hh', s, s)\n"
      "w.writeframes(bytes(frames)); w.close()\n";
  const std::string scriptPath = path + ".py";
  return voro_test::WriteFile(scriptPath, script) &&
         voro_test::RunCommand("python3 " + voro_test::ShellQuote(scriptPath) + " " + voro_test::ShellQuote(path) +
                               " " + std::to_string(seconds))
                 .exitCode == 0;
}

class ClientProgramTest : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    if (HasFatalFailure()) return;
    // A client that exited early must fail the test, not kill it.
    signal(SIGPIPE, SIG_IGN);
    _dir = server.files.WriteClientKeyDir("clients");
    ASSERT_FALSE(_dir.empty());
  }

  // The arguments every client takes to log in as `user`.
  std::vector<std::string> Args(const std::string& user, const std::string& role, int audioPort) {
    const std::string pwFile = _dir + "/" + user + ".pw";
    EXPECT_TRUE(voro_test::WriteFile(pwFile, user + "-pw\n"));
    return {"--no-tls", "--host", server.ep.address, "--port", std::to_string(server.ep.plainPort), "--company",
            e2e_test::kCompany, "--user", user, "--password-file", pwFile, "--key-dir", _dir + "/", "--role", role,
            "--audio-port", std::to_string(audioPort), "--timeout", "30"};
  }
  static std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  // Local audio ports of this run's clients, away from the relay's and
  // from other runs of the test.
  static int AudioPortBase() { return 52000 + static_cast<int>(getpid() % 200) * 40; }

  std::string _dir;
};

TEST_F(ClientProgramTest, CaptionerCaptionsReachEncoderAsTextAndEncoderAudioReachesCaptioner) {
  const std::string wav = _dir + "/speech.wav";
  ASSERT_TRUE(WriteSpeechWav(wav, 3.0));
  ClientProcess enc(_dir, "encoder", With(Args("enc1", "encoder", AudioPortBase()), {"--wav", wav, "--loop"}));
  ASSERT_NE(enc.WaitLine("logged-in"), "") << enc.Output() << enc.Errors();
  // Its audio socket took the address of its link to the relay, and takes
  // datagrams from the relay's program port alone.
  std::vector<voro_test::UdpEndpoint> audioSockets;
  ASSERT_TRUE(WaitUntil([&] {
    audioSockets = voro_test::UdpSocketsOf(enc.pid(), AudioPortBase(), AudioPortBase() + 9);
    // The socket opens before the relay admits the link, and is connected
    // to the relay's program port only once it registers there.
    return !audioSockets.empty() && voro_test::AllConnected(audioSockets);
  })) << "no connected audio socket at " << AudioPortBase();
  for (const auto& e : audioSockets) {
    EXPECT_EQ(e.address, "127.0.0.1") << "port " << e.port;
    EXPECT_EQ(e.peerAddress, run.address()) << "port " << e.port;
    EXPECT_TRUE(e.peerPort >= run.rtpBase() && e.peerPort < run.rtpBase() + 12) << e.peerPort;
  }

  // The monitor follows three codes; only NEWS has its encoder on line.
  for (const char* code : {"SPORTS", "WEATHER"}) {
    ASSERT_TRUE(Exec(std::string("INSERT INTO sessions (agency, accesscode, service, broadcaster, primaryencoder) "
                                 "VALUES ('") + e2e_test::kCompany + "', '" + code + "', 1, '" + e2e_test::kCompany +
                     "', 'enc2')"));
  }
  ClientProcess mon(_dir, "monitor",
                    With(Args("mon1", "monitor", AudioPortBase() + 20),
                         {"--access-code", e2e_test::kCode, "--access-code", "SPORTS", "--access-code", "WEATHER"}));
  for (const char* code : {e2e_test::kCode, "SPORTS", "WEATHER"}) {
    EXPECT_NE(mon.WaitLine(std::string("following ") + code), "") << mon.Output() << mon.Errors();
  }

  ClientProcess cap(_dir, "captioner",
                    With(Args("cap1", "captioner", AudioPortBase() + 10),
                         {"--access-code", e2e_test::kCode, "--gap", "300", "--stay", "3"}));
  ASSERT_NE(cap.WaitLine("caption-control ok"), "") << cap.Output() << cap.Errors();
  const std::vector<std::string> lines = {"GOOD EVENING AND WELCOME", "caf\xC3\xA9 {news} at *nine*",
                                          "a line long enough that it has to wrap onto a second row of the caption"};
  for (const auto& l : lines) cap.Write(l + "\n");
  cap.CloseInput();
  EXPECT_EQ(cap.WaitExit(60), 0) << cap.Output() << cap.Errors();

  // One line per caption, in order, with the text that was sent.
  for (const auto& l : lines) EXPECT_EQ(enc.WaitLine("caption " + l, 5s), "caption " + l) << enc.Output();
  const std::string capOut = cap.Output();
  EXPECT_NE(capOut.find("captions-sent 3"), std::string::npos) << capOut;
  // The encoder's echo comes back to the captioner and the monitor.
  EXPECT_NE(cap.WaitLine("feedback GOOD EVENING", 1s), "") << capOut;
  EXPECT_NE(mon.WaitLine(std::string("feedback ") + e2e_test::kCode + " GOOD EVENING", 5s), "") << mon.Output();

  // The captioner heard the encoder's program: seconds of it, at a level
  // near the file's (about -20 dBFS rms), not silence.
  const std::string audio = cap.WaitLine("audio-received", 1s);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(audio, m, std::regex(R"(audio-received ([0-9.]+) s, level (-?[0-9.]+) dBFS)")))
      << audio << "\n" << capOut;
  EXPECT_GT(std::stod(m[1]), 1.0) << audio;
  EXPECT_GT(std::stod(m[2]), -35.0) << audio;
  EXPECT_LT(std::stod(m[2]), -8.0) << audio;

  enc.Signal(SIGTERM);
  mon.Signal(SIGTERM);
  EXPECT_EQ(enc.WaitExit(20), 0) << enc.Errors();
  EXPECT_EQ(mon.WaitExit(20), 0) << mon.Errors();
  EXPECT_NE(enc.Output().find("audio-sent"), std::string::npos) << enc.Output();
}

// With no encoder on line the server says so when the captioner joins: the
// captions it sends reach no one, and it says so and fails.
TEST_F(ClientProgramTest, ACaptionerWhoseEncoderIsNotOnlineFails) {
  ClientProcess cap(_dir, "captioner",
                    With(Args("cap1", "captioner", AudioPortBase() + 10),
                         {"--access-code", e2e_test::kCode, "--gap", "0", "--stay", "0", "--quiet"}));
  ASSERT_NE(cap.WaitLine("caption-control ok"), "") << cap.Output() << cap.Errors();
  cap.Write("IS ANYONE THERE\n");
  cap.CloseInput();
  EXPECT_EQ(cap.WaitExit(60), 1) << cap.Output() << cap.Errors();
  const std::string out = cap.Output();
  EXPECT_NE(out.find("captions-sent 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string("error no encoder is online on ") + e2e_test::kCode + ": 1 caption(s) reached no encoder"),
            std::string::npos)
      << out;
}

// The relay goes while a captioner is typing: the lines typed meanwhile
// wait, and once the captioner holds caption control again they reach the
// encoder in the order typed. The captioner is stopped while the relay and
// the encoder come back, so the encoder is there to receive them; its hold
// is long, so the seconds that takes do not count.
TEST_F(ClientProgramTest, LinesTypedWhileTheRelayIsGoneReachTheEncoderAfterTheReconnection) {
  ClientProcess enc(_dir, "encoder", Args("enc1", "encoder", AudioPortBase()));
  ASSERT_NE(enc.WaitLine("logged-in"), "") << enc.Output() << enc.Errors();
  ClientProcess cap(_dir, "captioner",
                    With(Args("cap1", "captioner", AudioPortBase() + 10),
                         {"--access-code", e2e_test::kCode, "--gap", "0", "--stay", "0", "--hold", "600000"}));
  ASSERT_NE(cap.WaitLine("caption-control ok"), "") << cap.Output() << cap.Errors();
  cap.Write("BEFORE THE FAULT\n");
  ASSERT_NE(enc.WaitLine("caption BEFORE THE FAULT"), "") << enc.Output();

  run.process().Signal(SIGKILL);
  ASSERT_EQ(run.process().WaitExit(10), -1);
  ASSERT_TRUE(cap.WaitError("Will be trying to resume active captioning")) << cap.Errors();
  const std::vector<std::string> during = {"TYPED IN THE DARK", "AND ONE MORE"};
  for (const auto& l : during) cap.Write(l + "\n");
  ASSERT_NE(cap.WaitLine("held " + during.back()), "") << cap.Output();
  cap.Signal(SIGSTOP);
  std::string err;
  ASSERT_TRUE(run.StartAndLogIn(server, &relayId, &err)) << err;
  EXPECT_TRUE(enc.WaitLines("connection-success", 2, 60s)) << enc.Output() << enc.Errors();
  cap.Signal(SIGCONT);

  for (const auto& l : during) EXPECT_NE(enc.WaitLine("caption " + l, 60s), "") << enc.Output() << cap.Output();
  cap.CloseInput();
  EXPECT_EQ(cap.WaitExit(60), 0) << cap.Output() << cap.Errors();
  const std::string out = cap.Output();
  EXPECT_NE(out.find("captions-sent 3\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("dropped"), std::string::npos) << out;
  const std::string got = enc.Output();
  EXPECT_LT(got.find("caption " + during[0]), got.find("caption " + during[1])) << got;
  enc.Signal(SIGTERM);
  EXPECT_EQ(enc.WaitExit(20), 0) << enc.Errors();
}

// castellan and the relay both go while the encoder sends its programme and
// a monitor follows the code: each failed attempt is reported, neither
// gives up, and once both servers are back they are in session again and a
// captioner's caption reaches the encoder.
TEST_F(ClientProgramTest, EncoderAndMonitorOutliveLosingCastellanAndTheRelayTogether) {
  const std::string wav = _dir + "/speech.wav";
  ASSERT_TRUE(WriteSpeechWav(wav, 2.0));
  ClientProcess enc(_dir, "encoder", With(Args("enc1", "encoder", AudioPortBase()), {"--wav", wav, "--loop"}));
  ASSERT_NE(enc.WaitLine("logged-in"), "") << enc.Output() << enc.Errors();
  ClientProcess mon(_dir, "monitor", With(Args("mon1", "monitor", AudioPortBase() + 20), {"--access-code", e2e_test::kCode}));
  ASSERT_NE(mon.WaitLine(std::string("following ") + e2e_test::kCode), "") << mon.Output() << mon.Errors();

  ASSERT_NE(server.Stop(), -1) << "castellan ended";
  run.process().Signal(SIGKILL);
  ASSERT_EQ(run.process().WaitExit(10), -1);
  // Attempts on castellan fail while it is gone; each is said, none ends the run.
  for (ClientProcess* p : {&enc, &mon}) {
    EXPECT_TRUE(p->WaitLines("connection-error", 2, 60s)) << p->Output() << p->Errors();
    EXPECT_EQ(p->WaitExit(0), -2) << p->Output() << p->Errors();
  }

  std::string err;
  ASSERT_TRUE(server.Start("", false, "[Group]\nskip_standby = 1\n[Security]\nenable_argon2_passwords = 1\n", &err))
      << err;
  ASSERT_TRUE(run.StartAndLogIn(server, &relayId, &err)) << err;
  for (ClientProcess* p : {&enc, &mon}) EXPECT_TRUE(p->WaitLines("connection-success", 2, 90s)) << p->Output() << p->Errors();

  ClientProcess cap(_dir, "captioner",
                    With(Args("cap1", "captioner", AudioPortBase() + 10),
                         {"--access-code", e2e_test::kCode, "--gap", "0", "--stay", "1"}));
  ASSERT_NE(cap.WaitLine("caption-control ok"), "") << cap.Output() << cap.Errors();
  cap.Write("AFTER THE OUTAGE\n");
  cap.CloseInput();
  EXPECT_EQ(cap.WaitExit(60), 0) << cap.Output() << cap.Errors();
  EXPECT_NE(enc.WaitLine("caption AFTER THE OUTAGE"), "") << enc.Output();
  enc.Signal(SIGTERM);
  mon.Signal(SIGTERM);
  EXPECT_EQ(enc.WaitExit(20), 0) << enc.Output() << enc.Errors();
  EXPECT_EQ(mon.WaitExit(20), 0) << mon.Output() << mon.Errors();
}

// With no relay to offer (none weighted for the company) castellan ends the
// log-in by closing the link: the encoder is told why, at each attempt,
// keeps trying, and is in session once a relay may be offered again.
TEST_F(ClientProgramTest, AnEncoderThatLogsInWithNoRelayToOfferHearsWhyAndKeepsTrying) {
  ASSERT_TRUE(server.db.Exec("UPDATE relayweights SET weight = 0"));
  ClientProcess enc(_dir, "encoder", With(Args("enc1", "encoder", AudioPortBase()), {"--timeout", "90"}));
  const std::string kWhy = "connection-error The Voro server ended the log-in without a relay ticket: it may have no relay server";
  EXPECT_NE(enc.WaitLine(kWhy, 15s), "") << enc.Output() << enc.Errors();
  EXPECT_TRUE(enc.WaitLines(kWhy, 2, 20s)) << enc.Output() << enc.Errors();
  EXPECT_EQ(enc.WaitExit(0), -2) << enc.Output() << enc.Errors();
  EXPECT_TRUE(enc.WaitError("it may have no relay server to offer; trying again")) << enc.Errors();
  EXPECT_TRUE(server.process.WaitForOutput("no weighted relays available", 5));
  EXPECT_NE(enc.WaitLine("chat SERVER"), "") << enc.Output();
  EXPECT_NE(enc.Output().find("No relay server is available to serve this log-in"), std::string::npos) << enc.Output();

  ASSERT_TRUE(server.db.Exec("UPDATE relayweights SET weight = 10"));
  EXPECT_NE(enc.WaitLine("logged-in", 60s), "") << enc.Output() << enc.Errors();
  enc.Signal(SIGTERM);
  EXPECT_EQ(enc.WaitExit(20), 0) << enc.Output() << enc.Errors();
}

// A line that waits out its hold before caption control is back is dropped:
// the captioner says which and how many, and ends with a failure.
TEST_F(ClientProgramTest, ALineThatWaitedTooLongIsDroppedCountedAndFailsTheRun) {
  ClientProcess enc(_dir, "encoder", Args("enc1", "encoder", AudioPortBase()));
  ASSERT_NE(enc.WaitLine("logged-in"), "") << enc.Output() << enc.Errors();
  ClientProcess cap(_dir, "captioner",
                    With(Args("cap1", "captioner", AudioPortBase() + 10),
                         {"--access-code", e2e_test::kCode, "--gap", "0", "--stay", "0", "--hold", "0"}));
  ASSERT_NE(cap.WaitLine("caption-control ok"), "") << cap.Output() << cap.Errors();
  run.process().Signal(SIGKILL);
  ASSERT_EQ(run.process().WaitExit(10), -1);
  ASSERT_TRUE(cap.WaitError("Will be trying to resume active captioning")) << cap.Errors();
  cap.Write("TOO LATE\n");
  cap.CloseInput();
  EXPECT_EQ(cap.WaitExit(60), 1) << cap.Output() << cap.Errors();
  const std::string out = cap.Output();
  EXPECT_NE(out.find("dropped TOO LATE\n"), std::string::npos) << out;
  EXPECT_NE(out.find("lines-dropped 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("captions-sent 0\n"), std::string::npos) << out;
}

// An encoder program fed roll-up captions the way the engine sends them, a
// word at a time, by a captioner of the library: it prints the text as
// typed and each row once finished, stamped, and what it printed scores
// against the words spoken as the run script scores it.
class ClientProgramRollUpTest : public LibraryRelayTest {};

TEST_F(ClientProgramRollUpTest, RollUpWordsReachTheEncoderAsRowsAndScoreAgainstTheSpeech) {
  signal(SIGPIPE, SIG_IGN);
  const std::string dir = _dataDir.substr(0, _dataDir.size() - 1);
  const std::string wav = dir + "/speech.wav";
  ASSERT_TRUE(WriteSpeechWav(wav, 3.0));
  ASSERT_TRUE(voro_test::WriteFile(dir + "/enc1.pw", "enc1-pw\n"));
  ClientProcess enc(dir, "encoder",
                    {"--no-tls", "--host", server.ep.address, "--port", std::to_string(server.ep.plainPort),
                     "--company", e2e_test::kCompany, "--user", "enc1", "--password-file", dir + "/enc1.pw",
                     "--key-dir", _dataDir, "--role", "encoder", "--audio-port", std::to_string(QuietAudioPort()),
                     "--timestamps", "--wav", wav, "--stay", "0"});
  ASSERT_NE(enc.WaitLine("@"), "") << enc.Output() << enc.Errors();
  auto cap = OpenCaptioner("cap1");
  ASSERT_FALSE(HasFailure());
  Join(*cap, e2e_test::kCode);
  ASSERT_FALSE(HasFailure());
  cap->Call([&] { (void)cap->conn.StartCaptionControl(); });
  ASSERT_TRUE(cap->heard.WaitEvent("control:ok")) << cap->heard.All();

  // Raw CEA-608 blocks: roll-up of two rows at row 15, then words, a
  // carriage return after each row but the last.
  const auto code = [](char a, char b) { return std::string{a, b, a, b}; };
  const std::vector<std::vector<std::string>> rows = {{"GOOD", "EVENING.", "HERE", "IS"}, {"THE", "NEWS", "AT", "NINE."},
                                                      {"IT", "RAINS."}};
  std::vector<std::string> blocks = {code(0x14, 0x25) + code(0x14, 0x70)};
  for (size_t r = 0; r < rows.size(); ++r) {
    for (const auto& w : rows[r]) {
      // The encoder's port pads an odd block to a whole pair.
      blocks.push_back(w + " ");
    }
    if (r + 1 < rows.size()) blocks.push_back(code(0x14, 0x2D));
  }
  for (const auto& b : blocks) {
    const std::string command = "\x01" "3\r" + b + "\x03";
    cap->Call([&] { cap->conn.SendCaptionCommands(command.data(), static_cast<int>(command.size())); });
  }
  const auto rowLines = [&] {
    std::vector<std::string> out;
    const std::regex row(R"(^@[0-9]+\.[0-9]{3} row (.*)$)");
    std::istringstream in(enc.Output());
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_match(line, m, row)) out.push_back(m[1]);
    }
    return out;
  };
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (rowLines().size() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rowLines(), (std::vector<std::string>{"GOOD EVENING. HERE IS", "THE NEWS AT NINE."})) << enc.Output();
  const auto typedAll = [&] { return enc.Output().find(" typed RAINS.") != std::string::npos; };
  while (!typedAll() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(typedAll()) << enc.Output();
  enc.Signal(SIGTERM);
  EXPECT_EQ(enc.WaitExit(20), 0) << enc.Errors();

  // Spoken, one word a quarter second after another.
  std::string words = R"({"text": "", "duration": 3, "words": [)";
  const char* const spoken[] = {"good", "evening", "here", "is", "the", "news", "at", "nine", "it", "rains"};
  for (size_t i = 0; i < 10; ++i) {
    words += std::string(i ? ", " : "") + R"({"word": ")" + spoken[i] + R"(", "end": )" + std::to_string(0.25 * (i + 1)) + "}";
  }
  words += "]}";
  ASSERT_TRUE(voro_test::WriteFile(dir + "/words.json", words));
  ASSERT_TRUE(voro_test::WriteFile(dir + "/encoder-copy.out", enc.Output()));
  const auto score = voro_test::RunCommand("/usr/bin/python3 " + voro_test::ShellQuote(voro_test::SourcePath("scripts/caption-score.py")) +
                                           " " + voro_test::ShellQuote(dir + "/words.json") + " " +
                                           voro_test::ShellQuote(dir + "/encoder-copy.out"));
  EXPECT_EQ(score.exitCode, 0) << score.output;
  EXPECT_NE(score.output.find("word error rate: 0.0%"), std::string::npos) << score.output;
  EXPECT_NE(score.output.find("(10 words): median"), std::string::npos) << score.output;
}

// Like a live feed, the encoder program goes on sending once its file has
// ended: silence, until it is stopped, so that a listener's playout (and a
// recogniser behind it) never waits for audio behind the file's last words.
TEST_F(ClientProgramRollUpTest, TheEncoderSendsSilenceAfterItsFileUntilItEnds) {
  signal(SIGPIPE, SIG_IGN);
  const std::string dir = _dataDir.substr(0, _dataDir.size() - 1);
  const std::string wav = dir + "/speech.wav";
  ASSERT_TRUE(WriteSpeechWav(wav, 1.0));
  ASSERT_TRUE(voro_test::WriteFile(dir + "/enc1.pw", "enc1-pw\n"));
  auto cap = OpenCaptioner("cap1");
  ASSERT_FALSE(HasFailure());
  Join(*cap, e2e_test::kCode);
  ASSERT_FALSE(HasFailure());
  ClientProcess enc(dir, "encoder",
                    {"--no-tls", "--host", server.ep.address, "--port", std::to_string(server.ep.plainPort),
                     "--company", e2e_test::kCompany, "--user", "enc1", "--password-file", dir + "/enc1.pw",
                     "--key-dir", _dataDir, "--role", "encoder", "--audio-port", std::to_string(QuietAudioPort() + 20),
                     "--lead-in", "1", "--wav", wav, "--stay", "0"});
  ASSERT_NE(enc.WaitLine("audio-sent"), "") << enc.Output() << enc.Errors();
  const auto received = [&] { return cap->conn.AudioProgram(0).GetSocket().getPacketsReceivedStat(); };
  size_t atEnd = 0;
  cap->Call([&] { atEnd = received(); });
  EXPECT_GT(atEnd, 0u) << "the file's audio reached the captioner";
  // Half a second more of 20 ms frames.
  EXPECT_TRUE(cap->WaitUntil([&] { return received() >= atEnd + 25; })) << enc.Output();
  EXPECT_EQ(enc.WaitExit(0), -2) << "still on air";
  enc.Signal(SIGTERM);
  EXPECT_EQ(enc.WaitExit(20), 0) << enc.Errors();
}

// Bad input is refused before any connection is made, with the reason.
TEST(ClientProgram, UnusableFilesAndOptionsAreRefusedWithAReason) {
  signal(SIGPIPE, SIG_IGN);
  voro_test::TempDir dir;
  const std::string _dir = dir.path();
  ASSERT_TRUE(voro_test::WriteFile(_dir + "/pw", "secret\n"));
  // Nothing listens there: whatever gets as far as connecting fails the case.
  const std::vector<std::string> base = {"--no-tls", "--host", "127.0.0.1", "--port", "9", "--company", "C",
                                         "--user", "enc1", "--password-file", _dir + "/pw", "--timeout", "3"};
  const std::string notWav = _dir + "/not.wav";
  static const char kTruncated[] = "RIFF\x10\0\0\0WAVEfmt \x40\0\0\0garbage";
  ASSERT_TRUE(voro_test::WriteFile(notWav, std::string(kTruncated, sizeof kTruncated - 1)));
  const std::string eightBit = _dir + "/8bit.wav";
  ASSERT_EQ(voro_test::RunCommand("python3 -c \"import wave; w=wave.open('" + eightBit +
                                  "','wb'); w.setnchannels(1); w.setsampwidth(1); w.setframerate(8000); "
                                  "w.writeframes(bytes(800)); w.close()\"")
                .exitCode,
            0);
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    const char* reason;
  };
  const Case cases[] = {
      {"truncated format chunk", {"--role", "encoder", "--wav", notWav}, "format chunk too short"},
      {"8-bit samples", {"--role", "encoder", "--wav", eightBit}, "not 16-bit samples"},
      {"missing file", {"--role", "encoder", "--wav", _dir + "/none.wav"}, "cannot open"},
      {"captioner without a code", {"--role", "captioner"}, "needs one --access-code"},
      {"unknown role", {"--role", "typist"}, "bad value for --role"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = base;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ClientProcess p(_dir, "bad", args);
    EXPECT_EQ(p.WaitExit(10), 2);
    EXPECT_NE(p.Errors().find(c.reason), std::string::npos) << p.Errors();
  }
}

}  // namespace
}  // namespace ferryman_test
