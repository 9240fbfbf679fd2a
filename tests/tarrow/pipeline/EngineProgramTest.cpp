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
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "CaptionTrackTestSupport.h"
#include "LibraryClients.h"
#include "PgCluster.h"
#include "SupervisorStandIn.h"
#include "TarrowTestSupport.h"
#include "TestDirs.h"
#include "TestSupport.h"

namespace ferryman_test {
namespace {

using namespace std::chrono_literals;

const std::string kBlock = std::string("\x03\x01", 2) + "6 f1\r";
const std::string kUnblock = std::string("\x03\x01", 2) + "7 f1\r";
const std::string kAck = "\r\n*";

class EngineProgramTest : public LibraryRelayTest {};

// The program's INI file: cap1 with `password` on the access code, the
// network's castellan and the supervisor's socket.
std::string ProgramIni(const std::string& server, const std::string& password, const std::string& socketPath) {
  return std::string("voroco = ") + e2e_test::kCompany + "\nvorouser = cap1\nvoropass = " + password +
         "\nvoroaccesscode = " + e2e_test::kCode + "\nserver = " + server + "\nstatussocket = " + socketPath +
         "\nlogprefix = e2e\n";
}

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
  ASSERT_TRUE(voro_test::WriteFile(dir.file("tarrow.ini"), ProgramIni(server.ep.address, "cap1-pw", socketPath)));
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
    // The socket opens before the relay admits the link, and is connected
    // to the relay's program port only once it registers there.
    return !audioSockets.empty() && voro_test::AllConnected(audioSockets);
  })) << "no connected audio socket at " << audioPort;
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

// A second of a square wave, 16 kHz mono 16-bit PCM, as a WAV file.
bool WriteToneWav(const std::string& path) {
  constexpr uint32_t kRate = 16000, kSamples = kRate;
  std::string wav = "RIFF";
  const auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) wav.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const auto u16 = [&](uint16_t v) {
    wav.push_back(static_cast<char>(v & 0xFF));
    wav.push_back(static_cast<char>(v >> 8));
  };
  u32(36 + kSamples * 2);
  wav += "WAVEfmt ";
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  wav += "data";
  u32(kSamples * 2);
  for (uint32_t i = 0; i < kSamples; ++i) u16(static_cast<uint16_t>(static_cast<int16_t>((i / 8) % 2 ? 6000 : -6000)));
  return voro_test::WriteFile(path, wav);
}

// The caption lines the command-line encoder printed.
int CaptionLines(const std::string& out) {
  return tarrow_test::CountOf("\n" + out, "\ncaption ") + tarrow_test::CountOf("\n" + out, "\nrow ");
}

// Reads both programs' output until pred holds or the limit passed.
bool PumpUntil(std::initializer_list<tarrow_test::TarrowRun*> runs, const std::function<bool()>& pred,
               std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (auto* r : runs) r->drain();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// The database stops while the engine and a command-line encoder must log
// in again (castellan restarted before, the relay killed with it down):
// castellan refuses their log-ins as it refuses a wrong password. Each
// refusal is said and tried again, neither program ends, and 20 s later,
// with the database and a relay back, both caption again.
TEST_F(EngineProgramTest, ADatabaseOutageWhileLoggingInAgainEndsNeitherTheEngineNorTheEncoder) {
  voro_test::TempDir dir;
  const std::string socketPath = dir.file("drover.sock");
  tarrow_test::SupervisorStandIn supervisor(socketPath);
  std::string lines;
  for (int i = 0; i < 400; ++i) lines += std::string("kilo") + char('a' + i / 26 % 26) + char('a' + i % 26) + "\n";
  ASSERT_TRUE(voro_test::WriteFile(dir.file("lines.txt"), lines));
  ASSERT_TRUE(voro_test::WriteFile(dir.file("tarrow.ini"), ProgramIni(server.ep.address, "cap1-pw", socketPath)));
  ASSERT_EQ(std::system(("cp " + _dataDir + "* " + dir.path() + "/").c_str()), 0);
  const std::string encDir = dir.file("enc");
  ASSERT_EQ(std::system(("mkdir -p " + encDir + " && cp " + _dataDir + "* " + encDir + "/").c_str()), 0);
  ASSERT_TRUE(voro_test::WriteFile(dir.file("enc1.pw"), "enc1-pw\n"));
  ASSERT_TRUE(WriteToneWav(dir.file("tone.wav")));
  const int encPort = QuietAudioPort();
  int tarrowPort = QuietAudioPort();
  while (std::abs(tarrowPort - encPort) < 12) tarrowPort = QuietAudioPort();

  tarrow_test::TarrowRun enc(encDir,
                             {"--no-tls", "--host", server.ep.address, "--port", std::to_string(server.ep.plainPort),
                              "--company", e2e_test::kCompany, "--user", "enc1", "--password-file", dir.file("enc1.pw"),
                              "--key-dir", encDir + "/", "--role", "encoder", "--wav", dir.file("tone.wav"), "--loop",
                              "--audio-port", std::to_string(encPort), "--timeout", "60"},
                             {}, voro_test::ClientBinary());
  ASSERT_TRUE(PumpUntil({&enc}, [&] { return enc.out().find("logged-in") != std::string::npos; }, 30s))
      << enc.out() << enc.err();
  tarrow_test::TarrowRun tarrow(dir.path(), {"--conffile=" + dir.file("tarrow.ini")},
                                tarrow_test::WithWatsonHosts({{"TULO_WATSON_SECRET_KEY", "unused"},
                                 {"TARROW_TEST_LINES", dir.file("lines.txt")},
                                 {"TARROW_TEST_LINE_BYTES", "16000"},
                                 {"TARROW_TEST_CS_PORT", std::to_string(server.ep.plainPort)},
                                 {"TARROW_TEST_AUDIO_PORT", std::to_string(tarrowPort)}}),
                                tarrow_test::LineFedTarrowBinary());
  ASSERT_TRUE(PumpUntil({&enc, &tarrow}, [&] { return CaptionLines(enc.out()) > 0; }, 60s))
      << enc.out() << "\n" << tarrow.err() << ProgramLog(dir.path());

  // castellan restarted: the sessions go on on the relay, without it.
  ASSERT_NE(server.Stop(), -1) << "castellan ended";
  std::string err;
  ASSERT_TRUE(server.Start("", false, "[Group]\nskip_standby = 1\n[Security]\nenable_argon2_passwords = 1\n", &err))
      << err;
  ASSERT_TRUE(WaitRelayOutput("sending relay port message", 30, 2)) << "the relay logged in again";
  // The database goes, then the relay: both must log in again.
  voro_test::PgCluster* pg = voro_test::PgCluster::Shared();
  ASSERT_NE(pg, nullptr);
  ASSERT_TRUE(pg->StopServer(&err)) << err;
  const auto down = std::chrono::steady_clock::now();
  run.process().Signal(SIGKILL);
  ASSERT_EQ(run.process().WaitExit(10), -1);
  const int captionsBefore = CaptionLines(enc.out());
  EXPECT_TRUE(PumpUntil({&enc, &tarrow},
                        [&] {
                          return tarrow.err().find("tarrow: the caption service refused the log-in (1 in a row)") !=
                                     std::string::npos &&
                                 enc.out().find("connection-error Voro server has rejected the provided login") !=
                                     std::string::npos;
                        },
                        20s))
      << enc.out() << "\n" << tarrow.err();
  EXPECT_NE(tarrow.err().find("the connection server's database may be failing"), std::string::npos) << tarrow.err();
  (void)PumpUntil({&enc, &tarrow}, [&] { return std::chrono::steady_clock::now() - down >= 20s; }, 25s);

  ASSERT_TRUE(pg->StartServer(&err)) << err;
  ASSERT_TRUE(run.StartAndLogIn(server, &relayId, &err)) << err;
  EXPECT_TRUE(PumpUntil({&enc, &tarrow}, [&] { return CaptionLines(enc.out()) > captionsBefore; }, 90s))
      << enc.out() << "\n" << tarrow.err() << ProgramLog(dir.path());
  EXPECT_EQ(tarrow_test::CountOf(tarrow.err(), "times in a row"), 0) << tarrow.err();

  tarrow.signal(SIGTERM);
  EXPECT_EQ(tarrow.waitExit(), 0) << tarrow.err();
  enc.signal(SIGTERM);
  EXPECT_EQ(enc.waitExit(), 0) << enc.err();
}

// A wrong password and a pub.key of another server (which the server
// refuses like a wrong password, as it refuses every log-in while its
// database fails): each refusal is said at once on the terminal and to the
// supervisor with what to check, and tried again 2 s later, then 4 s, never
// the end. No pub.key, which waiting cannot mend: three spaced attempts,
// then the end with status 1 and what to fix.
TEST_F(EngineProgramTest, RefusedLogInsAreSaidAndTriedAgainAndAMissingKeyEndsTheProgram) {
  struct Case {
    const char* name;
    const char* password;
    const char* key;  // "server", "none" or "other"
    const char* remedy;
    bool bEnds;
  } const kCases[] = {
      {"wrong password", "wrong-pw", "server", "Check voroco, vorouser (the captioner account) and voropass", false},
      {"another server's pub.key", "cap1-pw", "other", "the key in pub.key may also not match", false},
      {"no pub.key", "cap1-pw", "none", "Put the connection server's public key in the working folder as pub.key.",
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    voro_test::TempDir dir;
    const std::string socketPath = dir.file("drover.sock");
    tarrow_test::SupervisorStandIn supervisor(socketPath);
    ASSERT_TRUE(voro_test::WriteFile(dir.file("tarrow.ini"), ProgramIni(server.ep.address, c.password, socketPath)));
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
    int nSaid = 0;
    if (c.bEnds) {
      EXPECT_EQ(run.waitExit(), 1) << run.out() << run.err();
      for (int attempt = 1; attempt <= 3; ++attempt) {
        const std::string line = "tarrow: the caption service refused the connection (attempt " +
                                 std::to_string(attempt) + " of 3): ";
        EXPECT_EQ(tarrow_test::CountOf(run.err(), line), 1) << run.err();
      }
      EXPECT_EQ(tarrow_test::CountOf(run.err(), "(attempt 4 of 3)"), 0) << run.err();
      EXPECT_NE(run.err().find("Error: the caption service refused the connection 3 times in a row"),
                std::string::npos)
          << run.err();
      nSaid = 4;
    } else {
      // The third refusal comes 2 + 4 s after the first; the program goes on.
      const auto until = std::chrono::steady_clock::now() + 40s;
      while (tarrow_test::CountOf(run.err(), "refused the log-in (3 in a row)") == 0 &&
             std::chrono::steady_clock::now() < until) {
        run.drain();
        std::this_thread::sleep_for(50ms);
      }
      for (int n = 1; n <= 3; ++n) {
        EXPECT_EQ(tarrow_test::CountOf(run.err(), "tarrow: the caption service refused the log-in (" +
                                                      std::to_string(n) + " in a row): "),
                  1)
            << run.err();
      }
      EXPECT_EQ(tarrow_test::CountOf(run.err(), "(trying again in 2 s)"), 1) << run.err();
      EXPECT_EQ(tarrow_test::CountOf(run.err(), "(trying again in 4 s)"), 1) << run.err();
      EXPECT_EQ(tarrow_test::CountOf(run.err(), "refused the connection"), 0) << run.err();
      run.signal(SIGTERM);
      EXPECT_EQ(run.waitExit(), 0) << "stopped, not failed: " << run.err();
      nSaid = 3;
    }
    EXPECT_GE(tarrow_test::CountOf(run.err(), c.remedy), nSaid) << run.err();
    EXPECT_EQ(run.err().find(c.password == std::string("wrong-pw") ? "wrong-pw" : "cap1-pw"), std::string::npos);
    // The supervisor heard each refusal's remedy, and the end when there was one.
    supervisor.waitFor("accept");
    int nRemedies = 0;
    bool bEnd = false;
    for (Json::Value p = supervisor.nextPayloadOfType("STATUS"); !p.isNull(); p = supervisor.nextPayloadOfType("STATUS")) {
      if (p["ErrorReason"].asString().find(c.remedy) != std::string::npos) ++nRemedies;
      bEnd = bEnd || p["VoroStatus"].asString() == "Connection refused";
      if (bEnd || nRemedies == nSaid) break;
    }
    EXPECT_EQ(nRemedies, nSaid);
    EXPECT_EQ(bEnd, c.bEnds);
  }
}

}  // namespace
}  // namespace ferryman_test
