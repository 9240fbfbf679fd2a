// The engine program end to end on the network: a library encoder sends
// programme audio through the real ferryman to the tarrow program (logged in
// to the real castellan), whose recogniser turns the audio it receives into
// the lines of a file; the captions come back to the encoder as CEA-608
// bytes that decode to those lines. SIGTERM then hands the encoder back
// (release, acknowledged) and ends the program with status 0 and a SHUTDOWN
// packet to the supervisor.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "CaptionTrackTestSupport.h"
#include "LibraryClients.h"
#include "SupervisorStandIn.h"
#include "TarrowTestSupport.h"
#include "TestSupport.h"

namespace ferryman_test {
namespace {

using namespace std::chrono_literals;

const std::string kBlock = std::string("\x03\x01", 2) + "6 f1\r";
const std::string kUnblock = std::string("\x03\x01", 2) + "7 f1\r";
const std::string kAck = "\r\n*";

class EngineProgramTest : public LibraryRelayTest {};

// The program's main log in its work folder.
std::string ProgramLog(const std::string& dir) {
  std::string text;
  const std::filesystem::path folder = std::filesystem::path(dir) / "live_asr_logs";
  if (!std::filesystem::exists(folder)) return text;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind("e2e_log_", 0) == 0) text += voro_test::ReadFile(entry.path().string());
  }
  return text;
}

TEST_F(EngineProgramTest, EncoderAudioBecomesCaptionsAtTheEncoderAndSigtermHandsItBack) {
  auto enc = OpenEncoder("enc1");
  voro_test::TempDir dir;
  const std::string socketPath = dir.file("drover.sock");
  tarrow_test::SupervisorStandIn supervisor(socketPath);
  ASSERT_TRUE(voro_test::WriteFile(dir.file("lines.txt"), "good evening and welcome\nthe news at nine\n"));
  ASSERT_TRUE(voro_test::WriteFile(dir.file("tarrow.ini"),
                                   std::string("voroco = ") + e2e_test::kCompany +
                                       "\nvorouser = cap1\nvoropass = cap1-pw\nvoroaccesscode = " + e2e_test::kCode +
                                       "\nserver = " + server.ep.address + "\nstatussocket = " + socketPath +
                                       "\nlogprefix = e2e\n"));
  // The library's server key and list, where the program looks for them.
  ASSERT_EQ(std::system(("cp " + _dataDir + "* " + dir.path() + "/").c_str()), 0);
  const int audioPort = QuietAudioPort();
  tarrow_test::TarrowRun run(dir.path(), {"--conffile=" + dir.file("tarrow.ini")},
                             tarrow_test::WithWatsonHosts({{"TULO_WATSON_SECRET_KEY", "unused"},
                              {"TARROW_TEST_LINES", dir.file("lines.txt")},
                              {"TARROW_TEST_CS_PORT", std::to_string(server.ep.plainPort)},
                              {"TARROW_TEST_AUDIO_PORT", std::to_string(audioPort)}}),
                             tarrow_test::LineFedTarrowBinary());
  supervisor.waitFor("accept");
  ASSERT_EQ(supervisor.nextPayloadOfType("STATUS")["VoroStatus"].asString(), "Connecting...");
  for (const char* status : {"Requesting access code", "Listening", "Captioning"}) {
    Json::Value p;
    do {
      p = supervisor.nextPayloadOfType("STATUS");
    } while (!p.isNull() && !p.isMember("VoroStatus"));
    ASSERT_EQ(p["VoroStatus"].asString(), status) << run.out();
  }
  ASSERT_TRUE(WaitUntil([&] { return enc->heard.Bytes().find(kBlock) != std::string::npos; })) << enc->heard.Bytes();
  // Its audio socket listens where its link to the relay goes, not on
  // every interface, and takes datagrams from the relay's program port alone.
  const RelayRun& relay = RelayTest::run;
  std::vector<voro_test::UdpEndpoint> audioSockets;
  ASSERT_TRUE(WaitUntil([&] {
    audioSockets = voro_test::UdpSocketsOf(run.pid(), audioPort, audioPort + 9);
    return !audioSockets.empty();
  })) << "no audio socket at " << audioPort;
  for (const auto& e : audioSockets) {
    EXPECT_EQ(e.address, "127.0.0.1") << "port " << e.port;
    EXPECT_EQ(e.peerAddress, relay.address()) << "port " << e.port;
    EXPECT_TRUE(e.peerPort >= relay.rtpBase() && e.peerPort < relay.rtpBase() + 12) << e.peerPort;
  }

  // Programme audio until both lines are back as captions.
  size_t frameBytes = 0;
  enc->Call([&] { frameBytes = enc->conn.GetAudioFrameSize(); });
  ASSERT_GT(frameBytes, 0u);
  std::vector<int16_t> pcm(frameBytes / 2);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(6000 * ((i / 8) % 2 ? 1 : -1));
  const std::vector<std::string> expected = {"good", "evening", "and", "welcome", "the", "news", "at", "nine"};
  auto words = [&] { return caption_track_test::SentWords({enc->heard.Bytes()}); };
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (int i = 0; i < 25; ++i) enc->conn.PushAudioFrame(reinterpret_cast<const char*>(pcm.data()), frameBytes);
        return words().size() >= expected.size();
      },
      60s))
      << voro_test::Hex(enc->heard.Bytes().data(), enc->heard.Bytes().size()) << "\n" << ProgramLog(dir.path());
  std::vector<std::string> got = words();
  for (auto& w : got) {
    while (!w.empty() && (w.back() == '.' || w.back() == ',')) w.pop_back();
    for (auto& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  EXPECT_EQ(got, expected) << enc->heard.Bytes();

  // SIGTERM: the release, acknowledged, then the end.
  run.signal(SIGTERM);
  ASSERT_TRUE(WaitUntil([&] { return enc->heard.Bytes().find(kUnblock) != std::string::npos; })) << run.out();
  enc->Call([&] { enc->conn.SendEncoderResponse(kAck.data(), static_cast<int>(kAck.size())); });
  const Json::Value shutdown = supervisor.nextPayloadOfType("SHUTDOWN");
  EXPECT_EQ(shutdown["VoroStatus"].asString(), "Shutdown");
  EXPECT_EQ(run.waitExit(), 0) << run.out();
  // The code is free again: caption control was released before the close.
  auto cap2 = OpenCaptioner("cap2");
  Join(*cap2, e2e_test::kCode);
  int rc = -1;
  cap2->Call([&] { rc = cap2->conn.StartCaptionControl(); });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(cap2->heard.WaitEvent("control:ok")) << cap2->heard.All();
}

// A port that forwards each connection to castellan's plain port, once it
// is started: the connection server back after an outage.
const char* const kForwarder = R"(
import socket, sys, threading
host, listen_port, target_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind((host, listen_port))
server.listen()
print("forwarding", flush=True)
def pump(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
while True:
    client, _ = server.accept()
    upstream = socket.create_connection((host, target_port))
    for a, b in ((client, upstream), (upstream, client)):
        threading.Thread(target=pump, args=(a, b), daemon=True).start()
)";

// The connection server away for several attempts, then back: the log says
// the first failed attempt, steps and all, not the ones that only repeat
// it, and says the connection that ends the outage with the failures'
// count; the supervisor hears of every attempt.
TEST_F(EngineProgramTest, AConnectionServerAwayIsSaidOnceAndItsReturnWithTheCount) {
  voro_test::TempDir dir;
  const std::string socketPath = dir.file("drover.sock");
  tarrow_test::SupervisorStandIn supervisor(socketPath);
  ASSERT_TRUE(voro_test::WriteFile(dir.file("forward.py"), kForwarder));
  const std::string port = std::to_string(voro_test::FreeLoopbackPort());
  ASSERT_TRUE(voro_test::WriteFile(dir.file("tarrow.ini"),
                                   std::string("voroco = ") + e2e_test::kCompany +
                                       "\nvorouser = cap1\nvoropass = cap1-pw\nvoroaccesscode = " + e2e_test::kCode +
                                       "\nserver = " + server.ep.address + "\nstatussocket = " + socketPath +
                                       "\nlogprefix = e2e\n"));
  ASSERT_EQ(std::system(("cp " + _dataDir + "* " + dir.path() + "/").c_str()), 0);
  tarrow_test::TarrowRun run(dir.path(), {"--conffile=" + dir.file("tarrow.ini")},
                             tarrow_test::WithWatsonHosts({{"TULO_WATSON_SECRET_KEY", "unused"},
                              {"TARROW_TEST_LINES", dir.file("none.txt")},
                              {"TARROW_TEST_CS_PORT", port},
                              {"TARROW_TEST_AUDIO_PORT", std::to_string(QuietAudioPort())}}),
                             tarrow_test::LineFedTarrowBinary());
  supervisor.waitFor("accept");
  constexpr int kFailures = 4;
  int failures = 0;
  for (int packets = 0; failures < kFailures; ++packets) {
    const Json::Value p = supervisor.nextPayloadOfType("STATUS");
    ASSERT_TRUE(!p.isNull() && packets < 200) << run.out() << ProgramLog(dir.path()) << supervisor.seen();
    if (p["VoroStatus"].asString() == "Could not reach the remote Voro server.") ++failures;
  }
  tarrow_test::TarrowRun forwarder(dir.path(), {dir.file("forward.py"), server.ep.address, port, std::to_string(server.ep.plainPort)}, {},
                                   "/usr/bin/python3");
  ASSERT_TRUE(forwarder.waitForOutput("forwarding")) << forwarder.err();
  for (int packets = 0;; ++packets) {
    const Json::Value p = supervisor.nextPayloadOfType("STATUS");
    ASSERT_TRUE(!p.isNull() && packets < 100) << run.out() << ProgramLog(dir.path()) << supervisor.seen();
    if (p["VoroStatus"].asString() == "Listening") break;
  }
  run.signal(SIGTERM);
  EXPECT_EQ(run.waitExit(), 0) << run.out();
  forwarder.signal(SIGTERM);

  const std::string log = ProgramLog(dir.path());
  const std::string launching = "TRACE: launching async connect to " + server.ep.address + "\n";
  for (const char* once : {"connecting to authentication server ", launching.c_str(), "Error connecting to CS\n",
                           "ERROR: Connection error Could not reach the remote Voro server.\n", "INFO: Waiting ",
                           "DEBUG: connection-server link: connect pending -> start (connect failed)\n",
                           "DEBUG: session recovery: opening -> idle (the connection server could not be reached)\n"}) {
    EXPECT_EQ(tarrow_test::CountOf(log, once), 1) << once << "\n" << log;
  }
  // The retry after the wait that was said, and none after.
  EXPECT_EQ(tarrow_test::CountOf(log, "INFO: Reattempting connection\n"), 1) << log;
  for (const char* back : {"INFO: connection to the connection server: working again after ",
                           "INFO: connection to the caption service: working again after "}) {
    const size_t at = log.find(back);
    ASSERT_NE(at, std::string::npos) << back << "\n" << log;
    EXPECT_GE(std::atoi(log.c_str() + at + std::strlen(back)), kFailures) << log.substr(at, 120);
  }
}

// A wrong password, no pub.key, and a pub.key of another server (refused
// like a wrong password): a few spaced attempts, each said on the terminal
// and to the supervisor, then the end with status 1 and what to fix.
TEST_F(EngineProgramTest, RefusalsThatWaitingCannotMendEndTheProgramWithStatusOne) {
  struct Case {
    const char* name;
    const char* password;
    const char* key;  // "server", "none" or "other"
    const char* remedy;
  } const kCases[] = {
      {"wrong password", "wrong-pw", "server", "Check voroco, vorouser (the captioner account) and voropass"},
      {"no pub.key", "cap1-pw", "none", "Put the connection server's public key in the working folder as pub.key."},
      {"another server's pub.key", "cap1-pw", "other", "the key in pub.key may also not match"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    voro_test::TempDir dir;
    const std::string socketPath = dir.file("drover.sock");
    tarrow_test::SupervisorStandIn supervisor(socketPath);
    ASSERT_TRUE(voro_test::WriteFile(dir.file("tarrow.ini"),
                                     std::string("voroco = ") + e2e_test::kCompany + "\nvorouser = cap1\nvoropass = " +
                                         c.password + "\nvoroaccesscode = " + e2e_test::kCode +
                                         "\nserver = " + server.ep.address + "\nstatussocket = " + socketPath +
                                         "\nlogprefix = e2e\n"));
    const std::string key = c.key;
    if (key == "server") {
      ASSERT_EQ(std::system(("cp " + _dataDir + "pub.key " + dir.path() + "/").c_str()), 0);
    } else if (key == "other") {
      ASSERT_EQ(voro_test::RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                                      voro_test::ShellQuote(dir.file("other.key")) + " && openssl pkey -in " +
                                      voro_test::ShellQuote(dir.file("other.key")) + " -pubout -out " +
                                      voro_test::ShellQuote(dir.file("pub.key")))
                    .exitCode,
                0);
    }
    tarrow_test::TarrowRun run(dir.path(), {"--conffile=" + dir.file("tarrow.ini")},
                               tarrow_test::WithWatsonHosts({{"TULO_WATSON_SECRET_KEY", "unused"},
                                {"TARROW_TEST_LINES", dir.file("none.txt")},
                                {"TARROW_TEST_CS_PORT", std::to_string(server.ep.plainPort)},
                                {"TARROW_TEST_AUDIO_PORT", std::to_string(QuietAudioPort())}}),
                               tarrow_test::LineFedTarrowBinary());
    EXPECT_EQ(run.waitExit(), 1) << run.out() << run.err();
    for (int attempt = 1; attempt <= 3; ++attempt) {
      const std::string line = "tarrow: the caption service refused the connection (attempt " +
                               std::to_string(attempt) + " of 3): ";
      EXPECT_EQ(tarrow_test::CountOf(run.err(), line), 1) << run.err();
    }
    EXPECT_EQ(tarrow_test::CountOf(run.err(), "(attempt 4 of 3)"), 0) << run.err();
    EXPECT_EQ(tarrow_test::CountOf(run.err(), c.remedy), 4) << run.err();
    EXPECT_NE(run.err().find("Error: the caption service refused the connection 3 times in a row"), std::string::npos)
        << run.err();
    EXPECT_EQ(run.err().find(c.password == std::string("wrong-pw") ? "wrong-pw" : "cap1-pw"), std::string::npos);
    // The supervisor heard each refusal's remedy and the end.
    supervisor.waitFor("accept");
    int nRemedies = 0;
    bool bEnd = false;
    for (Json::Value p = supervisor.nextPayloadOfType("STATUS"); !p.isNull(); p = supervisor.nextPayloadOfType("STATUS")) {
      if (p["ErrorReason"].asString().find(c.remedy) != std::string::npos) ++nRemedies;
      bEnd = bEnd || p["VoroStatus"].asString() == "Connection refused";
      if (bEnd) break;
    }
    EXPECT_EQ(nRemedies, 4);
    EXPECT_TRUE(bEnd);
  }
}

}  // namespace
}  // namespace ferryman_test
