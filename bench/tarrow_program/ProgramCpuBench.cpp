// The tarrow program as it runs, beside the client library's own receive
// path in the same run. A library encoder sends one programme of audio (a
// loud and quiet tone, 20 ms frames at the pace they play) through the real
// ferryman (logged in to the real castellan on a throwaway PostgreSQL); two
// captioners of the access code receive it:
//   tarrow     the program with the shipped start-up, so that its whole
//              road runs: the library's receive and decode, the player and
//              level history, the recogniser, the word road, the limiter,
//              the formatter, the archive, the logs and the status socket;
//              captions go back to the encoder. Two rows: "lines", its
//              recogniser replaced by one of text lines (a final result of
//              three words for every second of audio it is given, a tone
//              for audio), and "recogniser link", the on-premises recogniser
//              as the shipped program runs it, over its WebSocket to the
//              local recogniser (scripts/local-recogniser.py), which takes
//              the audio (flite's speech, looped) at its pace and answers
//              with partials and finals;
//   library    a library captioner in this process on program 0 with a
//              player that takes every frame, its I/O context run as an
//              application runs it; its CPU the threads it started (its I/O
//              thread, the server links' heartbeats, the playout tick with
//              its decode).
// Both figures come from the tasks' schedstat (time on a core) over the
// same window, as a share of one core; the bound is 1.5 times the library's.
// tarrow's busiest threads are printed by name.
//
// Environment: PROGRAM_BENCH_SECS (default 20) seconds measured after
// 5 s of warm-up; SPEECH_TARROW_BINARY, another build of the program for
// the recogniser link row.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "FixtureBenchmark.h"
#include "LibraryClients.h"
#include "SpeechNetwork.h"
#include "SupervisorStandIn.h"
#include "TarrowTestSupport.h"
#include "TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kBound = 1.5;
constexpr int kLineBytes = 32000;  // one second of 16 kHz 16-bit audio per result
const std::string kBlock = std::string("\x03\x01", 2) + "6 f1\r";

const char* const kVocabulary[] = {"weather", "tonight", "across",  "northern", "regions", "heavy",   "rain",
                                   "council", "members", "voted",   "against",  "plans",   "bridge",  "traffic",
                                   "morning", "station", "strong",  "winds",    "coastal", "market",  "shares",
                                   "closed",  "higher",  "company", "results",  "police",  "drivers", "roads"};

// Time on a core of one task, in seconds; negative when it is gone.
double TaskSeconds(const std::string& taskDir) {
  std::ifstream in(taskDir + "/schedstat");
  unsigned long long ns = 0;
  if (!(in >> ns)) return -1;
  return static_cast<double>(ns) / 1e9;
}

std::string TaskName(const std::string& taskDir) {
  std::ifstream in(taskDir + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::set<int> Tasks(const std::string& procDir) {
  std::set<int> out;
  DIR* d = opendir((procDir + "/task").c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') out.insert(std::atoi(e->d_name));
  }
  closedir(d);
  return out;
}

// Each task's time on a core, by task id.
std::map<int, double> TaskTimes(const std::string& procDir, const std::set<int>& tasks) {
  std::map<int, double> out;
  for (const int t : tasks) {
    const double s = TaskSeconds(procDir + "/task/" + std::to_string(t));
    if (s >= 0) out[t] = s;
  }
  return out;
}

// What the tasks spent between two readings; a task born in between counts
// from zero.
double Spent(const std::map<int, double>& before, const std::map<int, double>& after) {
  double total = 0;
  for (const auto& [t, s] : after) {
    const auto b = before.find(t);
    total += s - (b == before.end() ? 0.0 : b->second);
  }
  return total;
}

// Stands in for a sound card that always holds enough: takes every frame.
class TakingPlayer : public VoroAPI::VoroAudioPlayer {
 public:
  bool LoadPacket(const char* input, int inputLen) override {
    benchmark::DoNotOptimize(input);
    if (inputLen > 0) frames.fetch_add(1, std::memory_order_relaxed);
    return inputLen > 0;
  }
  bool BelowMaxPreload() override { return false; }
  bool AboveMinBuffer() override { return true; }
  bool Initialize() override { return true; }
  bool Reset() override { return true; }
  std::atomic<uint64_t> frames{0};
};

// A tone, loud for 3 s and quiet for 1 s, as long as asked.
std::vector<int16_t> Tone(double seconds) {
  std::vector<int16_t> s(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < s.size(); ++i) {
    const double amp = (i / 16000) % 4 == 3 ? 200.0 : 6000.0;
    s[i] = static_cast<int16_t>(amp * std::sin(static_cast<double>(i) * 2 * M_PI * 220.0 / 16000.0));
  }
  return s;
}

// A library captioner run as an application runs it: its I/O context on a
// thread of its own, in run() until the session ends (the tests' I/O
// thread wakes every 20 ms, which is the harness's cost, not the
// library's).
class AppCaptioner {
 public:
  explicit AppCaptioner(const std::string& dataDir) : listener(heard), conn(dataDir) {
    for (unsigned i = 0; i < VoroAPI::VoroConnection::kNumAudioPrograms; ++i) {
      players.push_back(std::make_unique<TakingPlayer>());
    }
  }
  ~AppCaptioner() {
    if (!_thread.joinable()) return;
    Call([this] { conn.Close(); });
    _work.reset();
    conn.GetBoostIOService().stop();
    _thread.join();
  }
  void Start() {
    _thread = std::thread([this] { conn.GetBoostIOService().run(); });
  }
  // Runs f on the I/O thread and waits for it.
  void Call(const std::function<void()>& f) {
    std::promise<void> done;
    boost::asio::post(conn.GetBoostIOService(), [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  ferryman_test::Heard heard;
  ferryman_test::CaptionerListener listener;
  std::vector<std::unique_ptr<TakingPlayer>> players;  // before the connection, which uses them
  VoroAPI::VoroCaptionerConnection conn;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _work{
      conn.GetBoostIOService().get_executor()};
  std::thread _thread;
};

class ProgramCpu : public ferryman_test::LibraryRelayTest {
 public:
  void Measure(benchmark::State& state);

 private:
  // The encoder, the program captioning and the library captioner, audio
  // flowing; fails the test (fatally) when one does not come up.
  void Start(int seconds, bool bLink);
  void Stop();

  std::unique_ptr<Encoder> _enc;
  std::unique_ptr<voro_test::TempDir> _dir;
  std::unique_ptr<tarrow_test::SupervisorStandIn> _supervisor;
  std::unique_ptr<tarrow_test::TarrowRun> _run;
  std::unique_ptr<AppCaptioner> _cap;
  std::set<int> _before;   // this process's tasks before the library captioner
  std::set<int> _library;  // the tasks it started
  std::unique_ptr<speech_test::PacedAudio> _audio;
  std::unique_ptr<speech_test::LocalRecogniser> _recogniser;
};

const char* const kNews =
    "Good evening. Here is the news. The city council met today and agreed a new budget for the schools. "
    "Heavy rain is expected across the north tonight, with strong winds along the coast. "
    "In sport, the home team won their match again. That is the news for now. ";

void ProgramCpu::Start(int seconds, bool bLink) {
  _library.clear();
  _enc = OpenEncoder("enc1");
  ASSERT_FALSE(HasFailure());
  _dir = std::make_unique<voro_test::TempDir>();
  const std::string socketPath = _dir->file("drover.sock");
  _supervisor = std::make_unique<tarrow_test::SupervisorStandIn>(socketPath);
  std::string settings = std::string("voroco = ") + e2e_test::kCompany +
                         "\nvorouser = cap1\nvoropass = cap1-pw\nvoroaccesscode = " + e2e_test::kCode +
                         "\nserver = " + server.ep.address + "\nstatussocket = " + socketPath +
                         "\nlogprefix = bench\ndisplay_style = rollup\n";
  std::map<std::string, std::string> env = {
      {"TARROW_TEST_CS_PORT", std::to_string(server.ep.plainPort)},
      {"TARROW_TEST_AUDIO_PORT", std::to_string(ferryman_test::QuietAudioPort())}};
  std::vector<int16_t> audio = Tone(seconds + 60.0);
  std::string binary = tarrow_test::LineFedTarrowBinary();
  if (bLink) {
    speech_test::Speech speech;
    std::string why;
    ASSERT_TRUE(speech_test::MakeSpeech(kNews, _dir->path(), &speech, &why)) << why;
    audio = std::move(speech.samples);
    _recogniser = std::make_unique<speech_test::LocalRecogniser>();
    ASSERT_TRUE(_recogniser->Start(_dir->path(), &why)) << why;
    settings += "engine = speechmatics\nsm_type = vm\nsm_ip = 127.0.0.1:" + std::to_string(_recogniser->port()) +
                "\nbase_model = en\n";
    // A run may compare another build of the program (SPEECH_TARROW_BINARY).
    const char* other = std::getenv("SPEECH_TARROW_BINARY");
    binary = other != nullptr && *other != '\0' ? other : speech_test::NetworkTarrowBinary();
  } else {
    std::string lines;
    for (int i = 0; i < seconds + 60; ++i) {
      for (int w = 0; w < 3; ++w) {
        lines += std::string(w ? " " : "") + kVocabulary[static_cast<size_t>(i * 7 + w * 3) % std::size(kVocabulary)];
      }
      lines += "\n";
    }
    ASSERT_TRUE(voro_test::WriteFile(_dir->file("lines.txt"), lines));
    env = tarrow_test::WithWatsonHosts(env);
    env["TULO_WATSON_SECRET_KEY"] = "unused";
    env["TARROW_TEST_LINES"] = _dir->file("lines.txt");
    env["TARROW_TEST_LINE_BYTES"] = std::to_string(kLineBytes);
  }
  ASSERT_TRUE(voro_test::WriteFile(_dir->file("tarrow.ini"), settings));
  ASSERT_EQ(std::system(("cp " + _dataDir + "* " + _dir->path() + "/").c_str()), 0);
  _run = std::make_unique<tarrow_test::TarrowRun>(
      _dir->path(), std::vector<std::string>{"--conffile=" + _dir->file("tarrow.ini")}, env, binary);
  _supervisor->waitFor("accept");
  ASSERT_TRUE(ferryman_test::WaitUntil(
      [&] {
        _run->drain();
        return _enc->heard.Bytes().find(kBlock) != std::string::npos;
      },
      60s))
      << _run->out() << _run->err();

  // The library captioner: its threads are the ones this process gains now.
  _before = Tasks("/proc/self");
  _cap = std::make_unique<AppCaptioner>(_dataDir);
  Configure(_cap->conn, "cap2");
  _cap->conn.SetVoroCaptionerEventListener(&_cap->listener);
  for (unsigned i = 0; i < VoroAPI::VoroConnection::kNumAudioPrograms; ++i) {
    _cap->conn.SetAudioPlayer(i, _cap->players[i].get(), nullptr);
  }
  _cap->conn.SetLocalAudioPort(0, ferryman_test::QuietAudioPort());
  _cap->Start();
  _cap->Call([&] { _cap->conn.Open(false); });
  ASSERT_TRUE(_cap->heard.WaitEvent("connected:ok")) << _cap->heard.All();
  _cap->Call([&] {
    _cap->conn.EnableAudioRx(0);
    _cap->conn.ChangeAccessCode(e2e_test::kCode);
  });
  ASSERT_TRUE(ferryman_test::WaitUntil([&] {
    std::string code;
    _cap->Call([&] { code = _cap->conn.GetCurrentAccessCode(); });
    return code == e2e_test::kCode;
  })) << _cap->heard.All();
  // Its playout starts with the join's answer; the encoder's audio thread,
  // started next, is not the captioner's.
  ASSERT_TRUE(ferryman_test::WaitUntil([&] {
    bool playing = false;
    _cap->Call([&] { playing = _cap->conn.AudioProgram(0).bAudioPlaying(); });
    return playing;
  })) << "the library captioner's playout did not start";
  for (const int t : Tasks("/proc/self")) {
    if (_before.count(t) == 0) _library.insert(t);
  }

  size_t frameBytes = 0;
  _enc->Call([&] { frameBytes = _enc->conn.GetAudioFrameSize(); });
  ASSERT_GT(frameBytes, 0u);
  _audio = std::make_unique<speech_test::PacedAudio>(_enc->conn, frameBytes, std::move(audio));
  _audio->Loop();
  _audio->Speak();
}

void ProgramCpu::Stop() {
  if (_audio) _audio->Stop();
  if (_run) {
    _run->signal(SIGTERM);
    if (_enc) _enc->Call([&] { _enc->conn.SendEncoderResponse("\r\n*", 3); });
    (void)_run->waitExit();
  }
  _cap.reset();
  _audio.reset();
  if (_recogniser) (void)_recogniser->Stop();
  _recogniser.reset();
  _run.reset();
  _enc.reset();
}

void ProgramCpu::Measure(benchmark::State& state) {
  const char* secs = std::getenv("PROGRAM_BENCH_SECS");
  const int window = secs != nullptr && std::atoi(secs) > 0 ? std::atoi(secs) : 20;
  constexpr int kWarmUp = 5;
  Start(window + kWarmUp, state.range(0) != 0);
  if (HasFatalFailure()) {
    Stop();
    state.SkipWithError("the network did not come up (see the test output)");
    for (auto _ : state) {
    }
    return;
  }
  const std::string procTarrow = "/proc/" + std::to_string(_run->pid());
  double tarrowCpu = 0, libraryCpu = 0, load = 0;
  uint64_t framesTaken = 0;
  size_t captionBytes = 0;
  std::vector<std::pair<double, std::string>> threads, libraryThreads;
  auto idle = [&](Clock::time_point until) {
    while (Clock::now() < until) {
      _run->drain();
      std::this_thread::sleep_for(200ms);
    }
  };
  for (auto _ : state) {
    idle(Clock::now() + std::chrono::seconds(kWarmUp));
    const auto tarrow0 = TaskTimes(procTarrow, Tasks(procTarrow));
    const auto library0 = TaskTimes("/proc/self", _library);
    uint64_t frames0 = 0;
    for (const auto& p : _cap->players) frames0 += p->frames;
    const size_t bytes0 = _enc->heard.Bytes().size();
    const auto t0 = Clock::now();
    idle(t0 + std::chrono::seconds(window));
    const auto tarrow1 = TaskTimes(procTarrow, Tasks(procTarrow));
    const auto library1 = TaskTimes("/proc/self", _library);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    tarrowCpu = Spent(tarrow0, tarrow1) / wall;
    libraryCpu = Spent(library0, library1) / wall;
    for (const auto& p : _cap->players) framesTaken += p->frames;
    framesTaken -= frames0;
    captionBytes = _enc->heard.Bytes().size() - bytes0;
    for (const auto& [t, s] : tarrow1) {
      const auto b = tarrow0.find(t);
      threads.emplace_back((s - (b == tarrow0.end() ? 0.0 : b->second)) / wall,
                           TaskName(procTarrow + "/task/" + std::to_string(t)) + "/" + std::to_string(t));
    }
    for (const auto& [t, s] : library1) {
      const auto b = library0.find(t);
      libraryThreads.emplace_back((s - (b == library0.end() ? 0.0 : b->second)) / wall, std::to_string(t));
    }
    double avg[1] = {0};
    if (getloadavg(avg, 1) == 1) load = avg[0];
  }
  for (auto* list : {&threads, &libraryThreads}) {
    std::sort(list->rbegin(), list->rend());
    std::printf("%s threads over the window (%% of a core):", list == &threads ? "tarrow's" : "the library captioner's");
    for (size_t i = 0; i < list->size() && i < 8; ++i) {
      std::printf(" %s %.3f", (*list)[i].second.c_str(), 100 * (*list)[i].first);
    }
    std::printf("\n");
  }
  auto& c = state.counters;
  c["tarrow_cpu_pct"] = 100 * tarrowCpu;
  c["library_rx_cpu_pct"] = 100 * libraryCpu;
  if (libraryCpu > 0) {
    c["tarrow_vs_library"] = tarrowCpu / libraryCpu;
    c["tarrow_vs_bound"] = tarrowCpu / libraryCpu / kBound;
  }
  c["library_frames_per_s"] = static_cast<double>(framesTaken) / window;
  c["library_threads"] = static_cast<double>(_library.size());
  c["caption_bytes"] = static_cast<double>(captionBytes);
  c["load_avg"] = load;
  EXPECT_GT(captionBytes, 0u) << "no caption came back during the window";
  Stop();
}

void BM_ProgramOneChannel(benchmark::State& state) { MeasureFixture<ProgramCpu>(state); }
// 0: the recogniser of text lines; 1: the recogniser link.
BENCHMARK(BM_ProgramOneChannel)->ArgName("link")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The network is a test fixture; the benchmark runs inside its one test.
TEST_F(ProgramCpu, Benchmarks) {
  RunBenchmarksIn<ProgramCpu>(this);
}

}  // namespace

int main(int argc, char** argv) { return FixtureBenchmarkMain(argc, argv); }
