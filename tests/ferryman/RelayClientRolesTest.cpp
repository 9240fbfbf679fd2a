// The library's captioner and encoder connections against a real castellan
// and a real ferryman: a captioner joins the access code, takes caption
// control and sends a caption command too long for one message; the encoder
// receives it whole and in order and answers with caption feedback, which
// reaches the captioner's listener as decoded text.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/des.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "DesWrap.h"
#include "LogPrint.h"
#include "LibraryClients.h"
#include "TestSupport.h"
#include "VoroCaptionerConnection.h"
#include "VoroEncoderConnection.h"
#include "VoroMultiMonConnection.h"

namespace ferryman_test {
namespace {

using namespace std::chrono_literals;

std::string BlockUnderKeyHex(const std::string& keyHex, const unsigned char* block) {
  DES_cblock key{};
  for (size_t i = 0; i < 8 && 2 * i + 1 < keyHex.size(); ++i) {
    key[i] = static_cast<unsigned char>(std::stoi(keyHex.substr(2 * i, 2), nullptr, 16));
  }
  DES_key_schedule schedule;
  DES_set_key_unchecked(&key, &schedule);
  unsigned char out[8];
  DES_wrap(block, out, schedule, true);
  return voro_test::Hex(out, 8);
}

class ClientRolesTest : public EncoderCaptionerMonitorTest {
 protected:
  // Both sessions open; the captioner joined the code and holds control.
  void CaptionerTakesControl() {
    ASSERT_TRUE(Open(*enc)) << enc->heard.All();
    ASSERT_TRUE(Open(*cap)) << cap->heard.All();
    cap->Call([&] { cap->conn.ChangeAccessCode(e2e_test::kCode); });
    ASSERT_TRUE(cap->heard.WaitEvent("access:ok")) << cap->heard.All();
    cap->Call([&] { (void)cap->conn.StartCaptionControl(); });
    ASSERT_TRUE(cap->heard.WaitEvent("control:ok")) << cap->heard.All();
  }
};

TEST_F(ClientRolesTest, CaptionerCommandsReachEncoderWholeAndFeedbackComesBackAsText) {
  // The captioner plays its service's program once the encoder is there.
  ASSERT_TRUE(Open(*enc)) << enc->heard.All();
  ASSERT_TRUE(Open(*cap)) << cap->heard.All();

  cap->Call([&] { cap->conn.ChangeAccessCode(e2e_test::kCode); });
  ASSERT_TRUE(cap->heard.WaitEvent("access:ok")) << cap->heard.All();
  EXPECT_TRUE(cap->conn.IsConnectedToEnc());
  // The keys the server sent the encoder unwrap to the stored audio key.
  const unsigned char probe[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::string want = BlockUnderKeyHex(StoredDesKeyHex(enc->conn.GetCurrentID()), probe);
  std::string have;
  for (int i = 0; i < 200 && have != want; ++i) {
    enc->Call([&] { have = enc->conn.BlockUnderAudioKey(probe); });
    if (have != want) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(have, want) << "stored key " << StoredDesKeyHex(enc->conn.GetCurrentID());
  int nStart = -1;
  cap->Call([&] { nStart = cap->conn.StartCaptionControl(); });
  EXPECT_EQ(nStart, 0);
  ASSERT_TRUE(cap->heard.WaitEvent("control:ok")) << cap->heard.All();

  // 2,000 bytes: a raw-block command line, pairs, ETX.
  std::string command = "\x01" "3 1 1\r";
  while (command.size() < 1999) {
    command += static_cast<char>(0xC1 + command.size() % 20);
    command += static_cast<char>(0xE1 + command.size() % 20);
  }
  command += '\x03';
  command.resize(2000);
  cap->Call([&] { cap->conn.SendCaptionCommands(command.data(), static_cast<int>(command.size())); });
  ASSERT_TRUE(enc->heard.WaitBytes(command.size())) << enc->heard.Bytes().size();
  EXPECT_EQ(enc->heard.Bytes(), command);
  EXPECT_GE(enc->heard.Pieces(), 5);

  // A monitor following the code hears the same feedback, decoded by the
  // code's own decoder once the join answer named the encoder.
  ASSERT_TRUE(Open(*mon)) << mon->heard.All();
  // A join sent before the server has placed the monitor in its lobby
  // races with that placement, so the lobby answer is waited for first.
  bool bInLobby = false;
  for (int i = 0; i < 200 && !bInLobby; ++i) {
    mon->Call([&] { bInLobby = mon->conn.GetCurrentAccessCode() == VoroAPI::VoroConnection::kDefaultChatAC; });
    if (!bInLobby) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(bInLobby);
  bool bJoined = false;
  for (int i = 0; i < 200 && !bJoined; ++i) {
    // Asked again each second until answered: the session may still be
    // settling in at the connection server when the first request arrives.
    if (i % 20 == 0) mon->Call([&] { mon->conn.AddAccessCode(e2e_test::kCode); });
    mon->Call([&] {
      auto it = mon->conn.FindACInSet(e2e_test::kCode);
      bJoined = it != mon->conn.AccessCodeSet().end() &&
                it->nAudioSourceID == static_cast<int>(enc->conn.GetCurrentID());
    });
    if (!bJoined) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(bJoined) << mon->heard.All() << "\n" << _log.Tail();

  const std::string feedback = PopOnFeedback("HELLO");
  enc->Call([&] { enc->conn.SendCaptionFeedback(feedback.data(), static_cast<int>(feedback.size())); });
  const std::string text = cap->heard.WaitPrefix("text:");
  EXPECT_NE(text.find("HELLO"), std::string::npos) << voro_test::Hex(text);
  // The relay installs the monitor's route a moment after the join answer:
  // the encoder repeats its caption until the monitor has one.
  std::string monText;
  for (int i = 0; i < 40 && monText.empty(); ++i) {
    monText = mon->heard.WaitPrefix(std::string("feedback:") + e2e_test::kCode + ":", 1s);
    if (monText.empty()) {
      enc->Call([&] { enc->conn.SendCaptionFeedback(feedback.data(), static_cast<int>(feedback.size())); });
    }
  }
  EXPECT_NE(monText.find("HELLO"), std::string::npos) << mon->heard.All();
}

// Captions that reach the encoder together, read in one piece while its
// I/O thread was busy, are all handed on by that read: none waits for the
// next bytes from the relay (its heartbeat, seconds later).
TEST_F(ClientRolesTest, CaptionsReadTogetherAllReachTheEncoderAtOnce) {
  ASSERT_NO_FATAL_FAILURE(CaptionerTakesControl());
  const std::string first = "\x01" "3 3 f1\r first\x03";
  const std::string second = "\x01" "3 3 f1\r second\x03";
  const std::string third = "\x01" "3 3 f1\r third\x03";
  // The encoder's thread is held while the relay forwards three captions,
  // so that they wait in its socket and one read takes them all.
  int fd = -1;
  enc->Call([&] { fd = enc->conn.RelayDescriptor(); });
  ASSERT_GE(fd, 0);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  boost::asio::post(enc->conn.GetBoostIOService(), [gate] { gate.wait(); });
  Closer open{[&] {
    try {
      release.set_value();
    } catch (const std::future_error&) {
    }
  }};
  for (const std::string* c : {&first, &second, &third}) {
    cap->Call([&] { cap->conn.SendCaptionCommands(c->data(), static_cast<int>(c->size())); });
  }
  // Three frames, each longer than its caption.
  const size_t least = first.size() + second.size() + third.size() + 3 * DavAde::NetMessage::nMSG_HDR_LEN;
  ASSERT_TRUE(WaitUntil([&] {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 && static_cast<size_t>(n) >= least;
  })) << "the relay did not forward the captions";
  release.set_value();
  ASSERT_TRUE(enc->heard.WaitBytes(first.size())) << enc->heard.Bytes();
  // The read that brought the first handed on the others in the same pass:
  // once a task queued behind it has run, all three are there.
  enc->Call([] {});
  EXPECT_EQ(enc->heard.Bytes(), first + second + third);
}

TEST_F(ClientRolesTest, RelayLostWhileCaptioningReconnectsWithSpacedAttemptsAndRetakesControl) {
  ASSERT_NO_FATAL_FAILURE(CaptionerTakesControl());

  // The relay goes away for a while, then comes back.
  const auto lost = std::chrono::steady_clock::now();
  run.Stop();
  bool bDown = false;
  for (int i = 0; i < 200 && !bDown; ++i) {
    cap->Call([&] { bDown = cap->conn.GetRSState() != VoroAPI::VoroConnection::vrs_ACTIVE; });
    if (!bDown) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(bDown);
  std::this_thread::sleep_for(4s);  // the outage itself: attempts must fail meanwhile
  std::string err;
  ASSERT_TRUE(run.StartAndLogIn(server, &relayId, &err)) << err;

  ASSERT_TRUE(cap->heard.WaitEvent("reconnected", 60s)) << cap->heard.All();
  const auto back = std::chrono::steady_clock::now();
  bool bCaptioning = false;
  std::string sAC;
  cap->Call([&] {
    bCaptioning = cap->conn.IsActiveCaptioner();
    sAC = cap->conn.GetCurrentAccessCode();
  });
  EXPECT_TRUE(bCaptioning);
  EXPECT_EQ(sAC, e2e_test::kCode);
  // A restored session is not reported as a new connection.
  int nConnected = 0;
  for (const std::string& e : {cap->heard.All()}) {
    for (size_t at = e.find("connected:ok"); at != std::string::npos; at = e.find("connected:ok", at + 1)) {
      if (at == 0 || e[at - 1] == '|') ++nConnected;
    }
  }
  EXPECT_EQ(nConnected, 1) << cap->heard.All();

  // Attempts were spaced by the back-off: each one came no sooner after the
  // one before than the wait it announced, and the waits never shrank.
  const auto attempts = _log.Attempts(cap->io->id());
  ASSERT_GE(attempts.size(), 2u);
  long previous = 0;
  for (size_t i = 0; i < attempts.size(); ++i) {
    long ms = 0;
    ASSERT_EQ(std::sscanf(attempts[i].line.c_str(), "TRACE: connection attempt after waiting %ld ms", &ms), 1);
    EXPECT_GE(ms, previous) << attempts[i].line;
    EXPECT_LE(ms, 30000);
    if (i > 0) {
      const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(attempts[i].at - attempts[i - 1].at);
      EXPECT_GE(gap.count(), ms) << "attempt " << i << " came too soon";
    }
    previous = ms;
  }
  EXPECT_GE(back - lost, 4s);
}

}  // namespace
}  // namespace ferryman_test

namespace ferryman_test {
namespace {

// A captioner that plays no audio (no player given) is told that playout
// failed when it joins, and goes on captioning all the same.
class ClientRolesWithoutPlayersTest : public ClientRolesTest {
 protected:
  bool CaptionerPlays() const override { return false; }
};

TEST_F(ClientRolesWithoutPlayersTest, CaptionerWithoutAudioPlayerStillTakesControlAndCaptions) {
  ASSERT_TRUE(Open(*enc)) << enc->heard.All();
  ASSERT_TRUE(Open(*cap)) << cap->heard.All();
  cap->Call([&] { cap->conn.ChangeAccessCode(e2e_test::kCode); });
  ASSERT_TRUE(cap->heard.WaitEvent("access:ok")) << cap->heard.All();
  EXPECT_TRUE(cap->heard.WaitEvent("error:Error in audio processing")) << cap->heard.All();
  cap->Call([&] { (void)cap->conn.StartCaptionControl(); });
  ASSERT_TRUE(cap->heard.WaitEvent("control:ok")) << cap->heard.All();
  const std::string line = "\x01" "3 1 1\r" "\xC1\xC2\x03";
  cap->Call([&] { cap->conn.SendCaptionCommands(line.data(), static_cast<int>(line.size())); });
  ASSERT_TRUE(enc->heard.WaitBytes(line.size())) << enc->heard.Bytes().size();
  EXPECT_EQ(enc->heard.Bytes(), line);
  bool bUp = false;
  cap->Call([&] { bUp = cap->conn.bConnectionReady(); });
  EXPECT_TRUE(bUp);
}

}  // namespace
}  // namespace ferryman_test

namespace ferryman_test {
namespace {

// Three codes, each with an encoder of its own; one monitor follows all
// three and hears each encoder's feedback under that encoder's code.
TEST_F(ClientRolesTest, MonitorFollowsThreeAccessCodesWithTheirFeedback) {
  const std::string enc3Hash = castellan_test::Argon2idHash("enc3-pw", 256, 1, 1);
  ASSERT_FALSE(enc3Hash.empty());
  const std::string company = e2e_test::kCompany;
  ASSERT_TRUE(Exec("INSERT INTO login (company, username, usertype, password) VALUES ('" + company +
                   "', 'enc3', 'encoder', '" + enc3Hash + "');\n" +
                   "INSERT INTO sessions (agency, accesscode, service, broadcaster, primaryencoder) VALUES ('" +
                   company + "', 'SPORT', 1, '" + company + "', 'enc2'), ('" + company + "', 'WEATHER', 1, '" +
                   company + "', 'enc3');"));
  struct Station {
    const char* user;
    const char* code;
    const char* text;
  };
  const Station kStations[] = {
      {"enc1", e2e_test::kCode, "HEADLINES"},
      {"enc2", "SPORT", "SCORES"},
      {"enc3", "WEATHER", "SUNNY"},
  };
  constexpr size_t kN = std::size(kStations);
  std::vector<std::unique_ptr<Heard>> heard;
  std::vector<std::unique_ptr<EncoderListener>> listeners;
  std::vector<std::unique_ptr<VoroAPI::VoroEncoderConnection>> encs;
  std::vector<std::unique_ptr<IoThread>> ios;
  for (const Station& s : kStations) {
    heard.push_back(std::make_unique<Heard>());
    listeners.push_back(std::make_unique<EncoderListener>(*heard.back()));
    encs.push_back(std::make_unique<VoroAPI::VoroEncoderConnection>(_dataDir));
    Configure(*encs.back(), s.user);
    encs.back()->SetVoroEncoderEventListener(listeners.back().get());
    ios.push_back(std::make_unique<IoThread>(encs.back()->GetBoostIOService()));
  }
  const Closer closeAll{[&] {
    mon->Call([&] { mon->conn.Close(); });
    for (size_t i = 0; i < kN; ++i) ios[i]->Call([&] { encs[i]->Close(); });
  }};
  for (size_t i = 0; i < kN; ++i) ios[i]->Call([&] { encs[i]->Open(false); });
  for (size_t i = 0; i < kN; ++i) ASSERT_TRUE(heard[i]->WaitEvent("connected:ok")) << kStations[i].user << heard[i]->All();
  ASSERT_TRUE(Open(*mon)) << mon->heard.All();
  // A join sent before the server placed the monitor in its lobby races
  // with that placement: the lobby answer comes first.
  ASSERT_TRUE(WaitUntil([&] {
    bool b = false;
    mon->Call([&] { b = mon->conn.GetCurrentAccessCode() == VoroAPI::VoroConnection::kDefaultChatAC; });
    return b;
  }));

  for (size_t i = 0; i < kN; ++i) {
    SCOPED_TRACE(kStations[i].code);
    const std::string code = kStations[i].code;
    const int encId = static_cast<int>(encs[i]->GetCurrentID());
    int nAsked = 0;
    // Asked again each second until answered, as a session may still be
    // settling in at the connection server.
    ASSERT_TRUE(WaitUntil([&] {
      bool bJoined = false;
      mon->Call([&] {
        if (nAsked++ % 50 == 0) mon->conn.AddAccessCode(code);
        auto it = mon->conn.FindACInSet(code);
        bJoined = it != mon->conn.AccessCodeSet().end() && it->nAudioSourceID == encId;
      });
      return bJoined;
    })) << mon->heard.All();
  }
  size_t nFollowed = 0;
  mon->Call([&] { nFollowed = mon->conn.AccessCodeSet().size(); });
  EXPECT_EQ(nFollowed, kN);

  // Each encoder repeats its caption until the monitor has it: the relay
  // installs a route a moment after the join answer.
  for (size_t i = 0; i < kN; ++i) {
    SCOPED_TRACE(kStations[i].code);
    const std::string feedback = PopOnFeedback(kStations[i].text);
    const std::string prefix = std::string("feedback:") + kStations[i].code + ":";
    std::string text;
    for (int k = 0; k < 40 && text.find(kStations[i].text) == std::string::npos; ++k) {
      ios[i]->Call([&] { encs[i]->SendCaptionFeedback(feedback.data(), static_cast<int>(feedback.size())); });
      text = mon->heard.WaitPrefix(prefix, 1s);
    }
    EXPECT_NE(text.find(kStations[i].text), std::string::npos) << mon->heard.All();
  }
  // No code heard another's text.
  for (size_t i = 0; i < kN; ++i) {
    for (size_t j = 0; j < kN; ++j) {
      if (i == j) continue;
      const std::string wrong = std::string("feedback:") + kStations[i].code + ":" + kStations[j].text;
      EXPECT_EQ(mon->heard.All().find(wrong), std::string::npos) << wrong;
    }
  }
}

// Audio that starts after the session is up reaches a relay that does not
// know the source yet, so nothing is confirmed: after 15 s (the session's
// own clock, driven here) and 750 packets the encoder registers its audio
// again, and then, with confirmations arriving, never does so again.
TEST_F(ClientRolesTest, EncoderRegistersAudioAgainOnlyWhileTheRelayConfirmsNothing) {
  // Outlives the encoder, which the fixture closes after the test.
  static std::atomic<std::time_t> now;
  now = std::time(nullptr);
  enc->conn.SetClock([] { return now.load(); });
  ASSERT_TRUE(Open(*enc)) << enc->heard.All();
  bool bTransmit = false;
  enc->Call([&] { bTransmit = enc->conn.InitRTPTransmit(0); });
  ASSERT_TRUE(bTransmit);
  const std::string sId = std::to_string(enc->conn.GetCurrentID());

  const std::string kReRegistering = "not being confirmed by relay - re-registering";
  _log.Watch(kReRegistering);
  const std::vector<char> frame(enc->conn.GetAudioFrameSize(0), 0);
  // Pushed from this thread, as an application's audio thread would.
  const auto push = [&](int n) {
    for (int i = 0; i < n; ++i) enc->conn.PushAudioFrame(0, frame.data(), static_cast<unsigned>(frame.size()));
  };
  // Whatever the pushes posted has run once a task posted after it has.
  const auto drain = [&] { enc->Call([] {}); };

  push(800);
  drain();
  EXPECT_EQ(_log.Count(kReRegistering), 0) << "800 packets, but 15 s have not passed";
  now += 17;  // more than 15 s whatever second the watchdog started in
  push(1);
  drain();
  EXPECT_EQ(_log.Count(kReRegistering), 1);
  EXPECT_TRUE(WaitRelayOutput("Client " + sId + " registered to send audio program 0", 10)) << run.Output();
  EXPECT_TRUE(server.process.WaitForOutput("Encoder " + sId + " reporting audio confirm issue", 10));

  // Now the relay confirms every 300 packets it gets. Once it has, another
  // 17 s and 1,200 packets, each 300 waiting for their confirmation.
  const auto confirmed = [&] { return enc->conn.Watchdog().LastConfirmedCount(0); };
  for (int round = 0; round < 5; ++round) {
    if (round == 1) now += 17;
    const uint32_t before = confirmed();
    push(300);
    ASSERT_TRUE(WaitUntil([&] {
      if (confirmed() != before) return true;
      push(1);  // a datagram lost on the way is made up for
      return false;
    }, 10s)) << "round " << round << " got no confirmation";
  }
  drain();
  EXPECT_EQ(_log.Count(kReRegistering), 1);
  EXPECT_EQ(enc->conn.Watchdog().LastConfirm(0), now.load());
  const std::string issue = "Encoder " + sId + " reporting audio confirm issue";
  EXPECT_TRUE(server.process.WaitForOutput(issue, 10)) << server.process.Output();
  EXPECT_EQ(castellan_test::CountOf(server.process.Output(), issue), 1);
}

}  // namespace
}  // namespace ferryman_test
