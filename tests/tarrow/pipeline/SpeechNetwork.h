// Real speech through the whole network, for the end-to-end test and the
// latency benchmark: flite's "slt" voice speaks a text (scripts/news-speech.py,
// which also gives each word's end in the audio), a library encoder sends it
// at the pace it plays, the tarrow program (the shipped start-up, only the
// test network's ports from the environment) captions it with the
// on-premises recogniser at the local recogniser (scripts/local-recogniser.py,
// pocketsphinx), and the encoder decodes the CEA-608 rows that come back,
// noting when each word arrived. The local recogniser's timings file says
// when its audio arrived and when each final word left it.
//
// Times are std::chrono::steady_clock's; the recogniser's are the same
// clock (CLOCK_MONOTONIC) in seconds.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CaptionRows.h"
#include "EncoderCommandParser.h"
#include "LibraryClients.h"
#include "SupervisorStandIn.h"
#include "TestSupport.h"

namespace speech_test {

using Clock = std::chrono::steady_clock;

// Seconds of the steady clock, as the recogniser writes its times.
double MonoSeconds(Clock::time_point t);

// ---------------------------------------------------------------- scoring

// Lower case, punctuation gone; a word keeps letters, digits and apostrophes.
std::vector<std::string> NormalWords(const std::string& text);

// The edit alignment of hyp against ref.
struct Alignment {
  size_t substituted = 0, missing = 0, extra = 0;
  std::vector<std::pair<size_t, size_t>> matched;  // (ref index, hyp index) of equal words
  size_t refWords = 0;
  double errorRate() const {
    return refWords == 0 ? 0.0 : static_cast<double>(substituted + missing + extra) / static_cast<double>(refWords);
  }
};
Alignment Align(const std::vector<std::string>& ref, const std::vector<std::string>& hyp);

// When the caption track's read-speed limiter lets each word out, for word
// lists queued at the given times (seconds of the system clock, whose whole
// seconds the limiter budgets; each list's size): a budget of `speed` words
// a clock second, fractions carried, whole words not carried; words left
// over wait for the limiter's next run 1 s after the last. One release time
// per word, in queue order.
std::vector<double> LimiterReleases(const std::vector<std::pair<double, size_t>>& lists, double speed = 4.0);

// Median and the given quantile (nearest rank) of the values; 0 when empty.
double Quantile(std::vector<double> values, double q);

// ---------------------------------------------------------------- speech

struct SpokenWord {
  std::string word;
  double end = 0;  // seconds into the speech
};

struct Speech {
  std::vector<int16_t> samples;  // 16 kHz mono
  std::vector<SpokenWord> words;
  std::vector<std::string> Words() const;
  double seconds() const { return static_cast<double>(samples.size()) / 16000.0; }
};

// The text spoken by flite's slt voice into dir; false with the reason.
bool MakeSpeech(const std::string& text, const std::string& dir, Speech* out, std::string* why);

// ---------------------------------------------------------------- processes

// A child process whose standard output and error go to a file.
class LoggedProcess {
 public:
  LoggedProcess() = default;
  ~LoggedProcess();
  LoggedProcess(const LoggedProcess&) = delete;
  LoggedProcess& operator=(const LoggedProcess&) = delete;

  // argv[0] is the program's path; the environment is the test's without
  // any TULO_ variable, plus env (whose variables replace the test's).
  bool Start(const std::vector<std::string>& argv, const std::string& workDir, const std::string& logFile,
             const std::map<std::string, std::string>& env = {});
  bool Running();
  void Signal(int sig) const;
  // Exit status (0-255); -1 when signalled, or still running at the limit
  // (it is then killed).
  int WaitExit(std::chrono::seconds limit);
  std::string Log() const;
  std::string LogTail(size_t bytes = 6000) const;
  // -1 before Start; for reading /proc/<pid>.
  pid_t pid() const { return _pid; }

 private:
  pid_t _pid = -1;
  int _status = -2;
  std::string _logFile;
};

// A final word as the recogniser sent it.
struct RecognisedWord {
  std::string word;
  double endTime = 0;  // seconds into its stream
  double audioAt = 0;  // when the audio holding its end arrived
  double sentAt = 0;   // when its transcript left
};

struct RecogniserTimings {
  int streams = 0;            // recognitions started
  double startedAt = 0;       // the newest one's start
  double audioSeconds = 0;    // audio of the newest stream recognised so far
  std::vector<RecognisedWord> finals;
  std::vector<std::string> Words() const;
};

// scripts/local-recogniser.py on a free port of 127.0.0.1, writing its
// timings file; stopped with SIGTERM.
class LocalRecogniser {
 public:
  // Waits for its "listening" line; false with its output in *why.
  bool Start(const std::string& dir, std::string* why, const std::vector<std::string>& extraArgs = {});
  uint16_t port() const { return _port; }
  RecogniserTimings Timings() const;
  int Stop();
  std::string LogTail() const { return _process.LogTail(); }

 private:
  LoggedProcess _process;
  std::string _timingsFile;
  uint16_t _port = 0;
};

// ---------------------------------------------------------------- encoder side

// What a caption encoder shows of service 1 as the caption commands arrive:
// each word with the time the piece that completed it came.
class TimedCaptions {
 public:
  struct Word {
    std::string text;
    Clock::time_point at;
  };
  // The encoder port's reply to the commands.
  std::string Take(const std::string& commands, Clock::time_point at);
  std::vector<Word> Words();
  std::vector<std::string> Texts();
  std::string Shown();

 private:
  std::mutex _mutex;
  EncoderCommandParser _port;
  CaptionRows _rows{1};
  std::vector<std::pair<char, Clock::time_point>> _chars;  // every row shown, blank between rows
};

class TimedEncoderListener : public VoroAPI::VoroEncoderEventListener {
 public:
  explicit TimedEncoderListener(ferryman_test::Heard& h) : _h(h) {}
  void OnConnectionSuccess(VoroAPI::VoroResponse r) override;
  void OnConnectionError(VoroAPI::VoroResponse r) override;
  // On the connection's I/O thread, which the encoder's replies need.
  void OnCaptionRcv(int nService, VoroAPI::VoroData d) override;

  TimedCaptions captions;
  VoroAPI::VoroEncoderConnection* conn = nullptr;

 private:
  ferryman_test::Heard& _h;
};

using TimedEncoder = ferryman_test::LibraryClient<VoroAPI::VoroEncoderConnection, TimedEncoderListener>;

// 20 ms frames pushed at the pace they play from a thread of its own: silence
// until Speak, then the speech once (or, looped, again and again with a
// second of silence between), then silence until stopped.
class PacedAudio {
 public:
  PacedAudio(VoroAPI::VoroEncoderConnection& conn, size_t frameBytes, std::vector<int16_t> speech);
  ~PacedAudio();
  PacedAudio(const PacedAudio&) = delete;
  PacedAudio& operator=(const PacedAudio&) = delete;

  void Speak() { _bSpeak = true; }
  // Before Speak: the speech repeats until Stop; Spoken() is then true
  // after its first time.
  void Loop() { _bLoop = true; }
  // Times the speech has been spoken through.
  uint64_t timesSpoken() const { return _nTimesSpoken; }
  // The speech's first sample went out then; valid once Spoken().
  Clock::time_point speechStart() const;
  bool Spoken() const { return _bSpoken; }
  // Seconds of audio pushed before the speech began.
  double leadInSeconds() const;
  void Stop();

 private:
  void Run();
  VoroAPI::VoroEncoderConnection& _conn;
  size_t _frameSamples;
  std::vector<int16_t> _speech;
  std::atomic<bool> _bStop{false}, _bSpeak{false}, _bSpoken{false}, _bLoop{false};
  std::atomic<uint64_t> _nTimesSpoken{0};
  std::atomic<int64_t> _nSpeechStartNs{0};
  std::atomic<uint64_t> _nLeadInSamples{0};
  std::thread _thread;
};

// ---------------------------------------------------------------- the run

// A word as the program's read-speed limiter let it out (its own stamp).
struct ReleasedWord {
  std::string word;
  double at = 0;  // seconds of the steady clock
};

// The stamps the program wrote (TARROW_TEST_RELEASES), in release order.
std::vector<ReleasedWord> ReadReleases(const std::string& path);

// What one speech's run through the network gave.
struct SpeechRun {
  Speech speech;
  Clock::time_point speechStart;
  std::vector<TimedCaptions::Word> captions;
  RecogniserTimings recogniser;
  std::vector<ReleasedWord> releases;
  Alignment captionsVsSpeech;
  double leadInSeconds = 0;
};

// One line: the word error rate and what was shown.
std::string Summary(const SpeechRun& run);

// What the tests that run the tarrow program in the library relay network
// share: a timed encoder, the program's folder, its supervisor stand-in, and
// the end of a run.
class ProgramNetworkTest : public ferryman_test::LibraryRelayTest {
 protected:
  // enc1 sending program 0, logged in and on its relay; fails the test
  // (fatally) when it does not open.
  void StartTimedEncoder();
  // The program's folder (ProgramFolder()) with the library's server key and
  // list where it looks for them, the supervisor stand-in on its socket, and
  // the INI file `ini` (mode 0600, only we may read its password): cap1 on the
  // access code, this network's server and status socket, then `settings`.
  void WriteProgramFolder(const std::string& settings, std::string* ini);
  [[nodiscard]] std::string ProgramFolder() const { return _dir.file("tarrow"); }
  // The first part of a tear-down: the audio stopped, `diagnostics` shown
  // after a failure, a program still running killed, the encoder and the
  // supervisor let go.
  void EndRun(const std::function<std::string()>& diagnostics);

  voro_test::TempDir _dir;
  std::unique_ptr<tarrow_test::SupervisorStandIn> _supervisor;
  LoggedProcess _tarrow;
  std::unique_ptr<TimedEncoder> _encoder;
  std::unique_ptr<PacedAudio> _audio;
};

// The program network with the local recogniser, the tarrow program as the
// captioner of the access code.
class SpeechNetworkTest : public ProgramNetworkTest {
 protected:
  void TearDown() override;

  // Speaks the text through the network and waits until every word the
  // recogniser made final of it has reached the encoder (limit: the
  // failure bound only). Fails the test (fatally) when something is
  // missing.
  void RunSpeech(const std::string& text, SpeechRun* out, std::chrono::seconds limit = std::chrono::seconds(300));
  // The first half of RunSpeech: the network up and the speech begun (looped
  // when asked), without waiting for it. Fails the test (fatally) when
  // something does not come up.
  void StartSpeaking(const std::string& text, SpeechRun* out, std::chrono::seconds limit, bool loop);
  // SIGTERM to the program; its exit status.
  int StopTarrow();
  std::string Diagnostics();

  LocalRecogniser _recogniser;
};

// The tarrow test program that only takes the test network's ports
// (SPEECH_TARROW_BINARY, when set, names another build of it to run).
std::string NetworkTarrowBinary();

}  // namespace speech_test
