#include "SpeechNetwork.h"

#include <fcntl.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "TestDirs.h"
#include "WavAudio.h"

extern char** environ;

namespace speech_test {

using namespace std::chrono_literals;

namespace {

const std::string kScripts = voro_test::SourcePath("scripts/");
const std::string kPython = "/usr/bin/python3";
const std::string kBlock = std::string("\x03\x01", 2) + "6 f1\r";

bool ParseJson(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), out, &errors);
}

// Polls pred every 20 ms until it holds or the limit passed.
bool WaitFor(const std::function<bool()>& pred, std::chrono::seconds limit) {
  return ferryman_test::WaitUntil(pred, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
}

}  // namespace

double MonoSeconds(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// ---------------------------------------------------------------- scoring

std::vector<std::string> NormalWords(const std::string& text) {
  std::string clean;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    clean += (std::isalnum(u) || c == '\'') ? static_cast<char>(std::tolower(u)) : ' ';
  }
  std::vector<std::string> words;
  std::istringstream in(clean);
  for (std::string w; in >> w;) {
    if (w.find_first_not_of('\'') != std::string::npos) words.push_back(w);
  }
  return words;
}

Alignment Align(const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
  const size_t n = ref.size(), m = hyp.size();
  std::vector<std::vector<size_t>> cost(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) cost[i][0] = i;
  for (size_t j = 0; j <= m; ++j) cost[0][j] = j;
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      const size_t same = ref[i - 1] == hyp[j - 1] ? 0 : 1;
      cost[i][j] = std::min({cost[i - 1][j - 1] + same, cost[i - 1][j] + 1, cost[i][j - 1] + 1});
    }
  }
  Alignment a;
  a.refWords = n;
  size_t i = n, j = m;
  while (i > 0 || j > 0) {
    if (i > 0 && j > 0 && cost[i][j] == cost[i - 1][j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1)) {
      if (ref[i - 1] == hyp[j - 1]) {
        a.matched.emplace_back(i - 1, j - 1);
      } else {
        ++a.substituted;
      }
      --i, --j;
    } else if (i > 0 && cost[i][j] == cost[i - 1][j] + 1) {
      ++a.missing;
      --i;
    } else {
      ++a.extra;
      --j;
    }
  }
  std::reverse(a.matched.begin(), a.matched.end());
  return a;
}

std::vector<double> LimiterReleases(const std::vector<std::pair<double, size_t>>& lists, double speed) {
  std::vector<double> out;
  std::vector<size_t> queue;  // words left of each list, oldest first
  size_t nextList = 0;
  double precise = 0;
  size_t whole = 0;
  double second = -1;  // the clock second the budget belongs to
  double timer = -1;   // when the limiter runs again; -1: not armed
  auto run = [&](double now) {
    const double sec = std::floor(now);
    if (sec != second) {
      precise += speed;
      whole = static_cast<size_t>(precise);
      precise -= static_cast<double>(whole);
      second = sec;
    }
    while (whole > 0 && !queue.empty()) {
      const size_t n = std::min(whole, queue.front());
      for (size_t k = 0; k < n; ++k) out.push_back(now);
      whole -= n;
      queue.front() -= n;
      if (queue.front() == 0) queue.erase(queue.begin());
    }
    timer = queue.empty() ? -1 : now + 1.0;
  };
  while (nextList < lists.size() || timer >= 0) {
    if (nextList < lists.size() && (timer < 0 || lists[nextList].first <= timer)) {
      if (lists[nextList].second > 0) queue.push_back(lists[nextList].second);
      run(lists[nextList].first);
      ++nextList;
    } else {
      run(timer);
    }
  }
  return out;
}

double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// ---------------------------------------------------------------- speech

std::vector<std::string> Speech::Words() const {
  std::vector<std::string> w;
  for (const auto& s : words) w.push_back(s.word);
  return w;
}

bool MakeSpeech(const std::string& text, const std::string& dir, Speech* out, std::string* why) {
  const std::string txt = dir + "/speech.txt", wavFile = dir + "/speech.wav", json = dir + "/speech-words.json";
  if (!voro_test::WriteFile(txt, text)) {
    *why = "cannot write " + txt;
    return false;
  }
  const auto r = voro_test::RunCommand(kPython + " " + voro_test::ShellQuote(kScripts + "news-speech.py") + " " +
                                       voro_test::ShellQuote(wavFile) + " " + voro_test::ShellQuote(json) +
                                       " --text " + voro_test::ShellQuote(txt));
  if (r.exitCode != 0) {
    *why = "news-speech.py: " + r.output;
    return false;
  }
  Json::Value words;
  if (!ParseJson(voro_test::ReadFile(json), &words) || !words["words"].isArray()) {
    *why = "unreadable word times in " + json;
    return false;
  }
  out->words.clear();
  for (const auto& w : words["words"]) out->words.push_back({w["word"].asString(), w["end"].asDouble()});
  WavAudio wav;
  if (!ReadWavFile(wavFile, wav, why)) return false;
  out->samples = MonoAtRate(wav, 16000);
  if (out->samples.empty() || out->words.empty()) {
    *why = "no speech in " + wavFile;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- processes

LoggedProcess::~LoggedProcess() {
  if (Running()) {
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
  }
}

bool LoggedProcess::Start(const std::vector<std::string>& argv, const std::string& workDir,
                          const std::string& logFile, const std::map<std::string, std::string>& env) {
  _logFile = logFile;
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TULO_", 5) == 0) continue;
    // A variable of env takes the place of the test's own.
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr && env.count(std::string(*e, static_cast<size_t>(eq - *e))) != 0) continue;
    envStrings.emplace_back(*e);
  }
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings = argv;
  for (auto& s : argStrings) args.push_back(s.data());
  args.push_back(nullptr);
  const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int nul = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log < 0 || nul < 0 || argv.empty()) {
    if (log >= 0) ::close(log);
    if (nul >= 0) ::close(nul);
    return false;
  }
  _pid = ::fork();
  if (_pid == 0) {
    ::dup2(nul, STDIN_FILENO);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    if (::chdir(workDir.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(log);
  ::close(nul);
  if (_pid < 0) return false;
  _status = -2;
  return true;
}

bool LoggedProcess::Running() {
  if (_pid <= 0 || _status != -2) return false;
  int status = 0;
  if (::waitpid(_pid, &status, WNOHANG) == _pid) {
    _status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  return true;
}

void LoggedProcess::Signal(int sig) const {
  if (_pid > 0 && _status == -2) ::kill(_pid, sig);
}

int LoggedProcess::WaitExit(std::chrono::seconds limit) {
  if (_pid <= 0) return -1;
  if (!WaitFor([&] { return !Running(); }, limit)) {
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
    _status = -1;
  }
  return _status;
}

std::string LoggedProcess::Log() const { return _logFile.empty() ? "" : voro_test::ReadFile(_logFile); }

std::string LoggedProcess::LogTail(size_t bytes) const {
  const std::string log = Log();
  return log.size() > bytes ? log.substr(log.size() - bytes) : log;
}

std::vector<std::string> RecogniserTimings::Words() const {
  std::vector<std::string> w;
  for (const auto& f : finals) {
    for (auto& n : NormalWords(f.word)) w.push_back(n);
  }
  return w;
}

bool LocalRecogniser::Start(const std::string& dir, std::string* why, const std::vector<std::string>& extraArgs) {
  _timingsFile = dir + "/recogniser-timings.jsonl";
  std::vector<std::string> argv = {kPython,    "-u",          kScripts + "local-recogniser.py", "--host", "127.0.0.1",
                                   "--port",   "0",           "--timings",                      _timingsFile};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  if (!_process.Start(argv, dir, dir + "/recogniser.log")) {
    *why = "the local recogniser could not be started";
    return false;
  }
  const std::regex listening("local-recogniser: listening on 127\\.0\\.0\\.1:([0-9]+)");
  std::smatch m;
  std::string log;
  const bool up = WaitFor(
      [&] {
        log = _process.Log();
        return std::regex_search(log, m, listening) || !_process.Running();
      },
      120s);
  log = _process.Log();
  if (!up || !std::regex_search(log, m, listening)) {
    *why = "the local recogniser did not start: " + log;
    return false;
  }
  _port = static_cast<uint16_t>(std::stoi(m[1].str()));
  return true;
}

RecogniserTimings LocalRecogniser::Timings() const {
  RecogniserTimings t;
  std::ifstream in(_timingsFile);
  Json::Int64 newest = 0;
  for (std::string line; std::getline(in, line);) {
    Json::Value e;
    // A line still being written has no end yet and does not parse.
    if (!ParseJson(line, &e) || !e.isObject()) continue;
    const std::string event = e["event"].asString();
    if (event == "start") {
      ++t.streams;
      newest = e["stream"].asInt64();
      t.startedAt = e["at"].asDouble();
      t.audioSeconds = 0;
    } else if (event == "audio" && e["stream"].asInt64() == newest) {
      t.audioSeconds = e["seconds"].asDouble();
    } else if (event == "final") {
      t.finals.push_back(
          {e["word"].asString(), e["end_time"].asDouble(), e["audio_at"].asDouble(), e["sent_at"].asDouble()});
    }
  }
  return t;
}

std::vector<ReleasedWord> ReadReleases(const std::string& path) {
  std::vector<ReleasedWord> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    out.push_back({line.substr(blank + 1), std::atof(line.c_str())});
  }
  return out;
}

int LocalRecogniser::Stop() {
  if (!_process.Running()) return _process.WaitExit(0s);
  _process.Signal(SIGTERM);
  return _process.WaitExit(60s);
}

// ---------------------------------------------------------------- encoder side

std::string TimedCaptions::Take(const std::string& commands, Clock::time_point at) {
  std::lock_guard<std::mutex> lock(_mutex);
  const std::string reply = _port.sendCommand(commands);
  for (const CaptionRows::Event& e : _rows.Decode(_port.getOutput608Buffer())) {
    // Typed pieces make up the row; the finished row adds the break after it.
    if (e.kind == CaptionRows::Event::Kind::kTyped) {
      for (char c : e.text) _chars.emplace_back(c, at);
    } else {
      if (e.kind == CaptionRows::Event::Kind::kCaption) {
        for (char c : e.text) _chars.emplace_back(c, at);
      }
      _chars.emplace_back(' ', at);
    }
  }
  return reply;
}

std::vector<TimedCaptions::Word> TimedCaptions::Words() {
  std::lock_guard<std::mutex> lock(_mutex);
  std::vector<Word> words;
  std::string piece;
  Clock::time_point last{};
  auto flush = [&] {
    for (auto& w : NormalWords(piece)) words.push_back({w, last});
    piece.clear();
  };
  for (const auto& [c, at] : _chars) {
    if (c == ' ') {
      flush();
    } else {
      piece += c;
      last = at;
    }
  }
  flush();
  return words;
}

std::vector<std::string> TimedCaptions::Texts() {
  std::vector<std::string> texts;
  for (auto& w : Words()) texts.push_back(w.text);
  return texts;
}

std::string TimedCaptions::Shown() {
  std::lock_guard<std::mutex> lock(_mutex);
  std::string s;
  for (const auto& p : _chars) s += p.first;
  return s;
}

void TimedEncoderListener::OnConnectionSuccess(VoroAPI::VoroResponse r) {
  _h.Add(r.bSuccess() ? "connected:ok" : "connected:fail");
}

void TimedEncoderListener::OnConnectionError(VoroAPI::VoroResponse r) {
  _h.Add(std::string("error:") + (r._pie ? r.GetException().what() : ""));
}

void TimedEncoderListener::OnCaptionRcv(int nService, VoroAPI::VoroData d) {
  if (nService != 1) return;
  const std::string bytes = d.GetDataStr();
  _h.Append(bytes);
  // The encoder's port answers each command, as a real one does.
  const std::string reply = captions.Take(bytes, Clock::now());
  if (!reply.empty() && conn != nullptr) conn->SendEncoderResponse(nService, reply.data(), static_cast<int>(reply.size()));
}

PacedAudio::PacedAudio(VoroAPI::VoroEncoderConnection& conn, size_t frameBytes, std::vector<int16_t> speech)
    : _conn(conn), _frameSamples(frameBytes / 2), _speech(std::move(speech)), _thread([this] { Run(); }) {}

PacedAudio::~PacedAudio() { Stop(); }

void PacedAudio::Stop() {
  _bStop = true;
  if (_thread.joinable()) _thread.join();
}

Clock::time_point PacedAudio::speechStart() const {
  return Clock::time_point(std::chrono::nanoseconds(_nSpeechStartNs.load()));
}

double PacedAudio::leadInSeconds() const { return static_cast<double>(_nLeadInSamples.load()) / 16000.0; }

void PacedAudio::Run() {
  if (_frameSamples == 0) return;
  const auto period = std::chrono::nanoseconds(1000000000LL * static_cast<long long>(_frameSamples) / 16000);
  std::vector<int16_t> frame(_frameSamples);
  auto next = Clock::now();
  size_t at = 0;
  bool speaking = false;
  // Frames of silence still due between two times through, when looping.
  size_t gapFrames = 0;
  // The live source: one frame each period by the steady clock; a late
  // thread catches up, as an encoder's capture does.
  while (!_bStop) {
    std::fill(frame.begin(), frame.end(), 0);
    if (!speaking && !_bSpoken && _bSpeak) {
      speaking = true;
      _nSpeechStartNs = std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count();
    }
    if (gapFrames > 0) {
      if (--gapFrames == 0) speaking = true;
    } else if (speaking) {
      for (size_t i = 0; i < _frameSamples && at + i < _speech.size(); ++i) frame[i] = _speech[at + i];
      at += _frameSamples;
    } else if (!_bSpoken) {
      _nLeadInSamples += _frameSamples;
    }
    _conn.PushAudioFrame(reinterpret_cast<const char*>(frame.data()), static_cast<unsigned>(_frameSamples * 2));
    if (speaking && at >= _speech.size()) {
      speaking = false;
      _bSpoken = true;
      ++_nTimesSpoken;
      if (_bLoop) {
        at = 0;
        gapFrames = 16000 / _frameSamples;
      }
    }
    next += period;
    std::this_thread::sleep_until(next);
  }
}

// ---------------------------------------------------------------- the run

std::string Summary(const SpeechRun& run) {
  const Alignment& a = run.captionsVsSpeech;
  char head[200];
  std::snprintf(head, sizeof head,
                "word error rate %.1f%% (%zu substituted, %zu missing, %zu extra, of %zu spoken words); "
                "%zu final words from the recogniser; captions:",
                100.0 * a.errorRate(), a.substituted, a.missing, a.extra, a.refWords, run.recogniser.finals.size());
  std::string s = head;
  for (const auto& w : run.captions) s += " " + w.text;
  return s;
}

void SpeechNetworkTest::StartSpeaking(const std::string& text, SpeechRun* out, std::chrono::seconds limit,
                                      bool loop) {
  std::string why;
  ASSERT_TRUE(MakeSpeech(text, _dir.path(), &out->speech, &why)) << why;
  ASSERT_TRUE(_recogniser.Start(_dir.path(), &why)) << why;

  ASSERT_NO_FATAL_FAILURE(StartTimedEncoder());
  std::string ini;
  ASSERT_NO_FATAL_FAILURE(WriteProgramFolder("logprefix = speech\nengine = speechmatics\nsm_type = vm\nsm_ip = 127.0.0.1:" +
                                                 std::to_string(_recogniser.port()) +
                                                 "\nbase_model = en\ndisplay_style = rollup\n",
                                             &ini));
  // A benchmark may compare another build of the program.
  const char* other = std::getenv("SPEECH_TARROW_BINARY");
  const std::string binary = other != nullptr && *other != '\0' ? other : NetworkTarrowBinary();
  ASSERT_TRUE(_tarrow.Start({binary, "--conffile=" + ini}, ProgramFolder(), _dir.file("tarrow.log"),
                            {{"TARROW_TEST_CS_PORT", std::to_string(server.ep.plainPort)},
                             {"TARROW_TEST_AUDIO_PORT", std::to_string(ferryman_test::QuietAudioPort())},
                             {"TARROW_TEST_RELEASES", _dir.file("releases.txt")}}));
  _supervisor->waitFor("accept");

  // Captioning: the program asked the encoder to block upstream captions.
  ASSERT_TRUE(WaitFor([&] { return _encoder->heard.Bytes().find(kBlock) != std::string::npos || !_tarrow.Running(); },
                      limit) &&
              _tarrow.Running())
      << Diagnostics();

  size_t frameBytes = 0;
  _encoder->Call([&] { frameBytes = _encoder->conn.GetAudioFrameSize(); });
  ASSERT_GT(frameBytes, 0u);
  _audio = std::make_unique<PacedAudio>(_encoder->conn, frameBytes, out->speech.samples);
  // Silence opens the program's recognition stream; the speech follows once
  // audio flows in it, so none of it is dropped while the stream starts.
  ASSERT_TRUE(WaitFor(
      [&] {
        const RecogniserTimings t = _recogniser.Timings();
        return t.streams > 0 && t.audioSeconds >= 0.5;
      },
      limit))
      << Diagnostics();
  if (loop) _audio->Loop();
  _audio->Speak();
}

void SpeechNetworkTest::RunSpeech(const std::string& text, SpeechRun* out, std::chrono::seconds limit) {
  StartSpeaking(text, out, limit, false);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitFor([&] { return _audio->Spoken(); }, limit)) << Diagnostics();
  out->speechStart = _audio->speechStart();
  out->leadInSeconds = _audio->leadInSeconds();

  // Done when the recogniser has heard well past the speech (by then its
  // utterance has ended and every word is final) and every final word it
  // sent has reached the encoder. Its stream holds no more audio than was
  // pushed, so its count of seconds is a safe lower bound.
  const double heardEnough = out->leadInSeconds + out->speech.seconds() + 1.5;
  bool complete = false;
  const bool settled = WaitFor(
      [&] {
        const RecogniserTimings t = _recogniser.Timings();
        if (t.audioSeconds < heardEnough) return false;
        const auto finals = t.Words();
        const auto shown = _encoder->listener.captions.Texts();
        if (finals.empty()) return true;
        const Alignment a = Align(finals, shown);
        complete = shown.size() >= finals.size() ||
                   (!a.matched.empty() && a.matched.back().first == finals.size() - 1);
        return complete;
      },
      limit);
  out->recogniser = _recogniser.Timings();
  out->captions = _encoder->listener.captions.Words();
  out->releases = ReadReleases(_dir.file("releases.txt"));
  out->captionsVsSpeech = Align(out->speech.Words(), _encoder->listener.captions.Texts());
  ASSERT_TRUE(settled) << "the recogniser heard " << out->recogniser.audioSeconds << " s of "
                       << heardEnough << " s; " << Diagnostics();
  ASSERT_FALSE(out->recogniser.finals.empty()) << Diagnostics();
  ASSERT_TRUE(complete) << Diagnostics();
}

int SpeechNetworkTest::StopTarrow() {
  if (_audio) _audio->Stop();
  _tarrow.Signal(SIGTERM);
  return _tarrow.WaitExit(60s);
}

std::string SpeechNetworkTest::Diagnostics() {
  std::string s = "\n---- captions at the encoder ----\n";
  if (_encoder) s += _encoder->listener.captions.Shown();
  const RecogniserTimings t = _recogniser.Timings();
  s += "\n---- recogniser: " + std::to_string(t.streams) + " stream(s), " + std::to_string(t.audioSeconds) +
       " s heard; finals:";
  for (const auto& w : t.Words()) s += " " + w;
  s += "\n---- recogniser log (end) ----\n" + _recogniser.LogTail();
  s += "\n---- tarrow output (end) ----\n" + _tarrow.LogTail();
  return s;
}

void ProgramNetworkTest::StartTimedEncoder() {
  _encoder = std::make_unique<TimedEncoder>(_dataDir);
  Configure(_encoder->conn, "enc1");
  _encoder->listener.conn = &_encoder->conn;
  _encoder->conn.SetVoroEncoderEventListener(&_encoder->listener);
  _encoder->conn.SetLocalAudioPort(0, ferryman_test::QuietAudioPort());
  ASSERT_TRUE(_encoder->conn.InitRTPTransmit());
  ASSERT_TRUE(_encoder->Open()) << _encoder->heard.All();
}

void ProgramNetworkTest::WriteProgramFolder(const std::string& settings, std::string* ini) {
  const std::string work = ProgramFolder();
  std::filesystem::create_directories(work);
  ASSERT_EQ(std::system(("cp " + _dataDir + "* " + voro_test::ShellQuote(work) + "/").c_str()), 0);
  const std::string socketPath = _dir.file("drover.sock");
  _supervisor = std::make_unique<tarrow_test::SupervisorStandIn>(socketPath);
  *ini = work + "/tarrow.ini";
  ASSERT_TRUE(voro_test::WriteFile(
      *ini, std::string("voroco = ") + e2e_test::kCompany + "\nvorouser = cap1\nvoropass = cap1-pw\nvoroaccesscode = " +
                e2e_test::kCode + "\nserver = " + server.ep.address + "\nstatussocket = " + socketPath + "\n" +
                settings));
  ASSERT_EQ(::chmod(ini->c_str(), 0600), 0);
}

void ProgramNetworkTest::EndRun(const std::function<std::string()>& diagnostics) {
  if (_audio) _audio->Stop();
  if (HasFailure()) std::printf("%s\n", diagnostics().c_str());
  if (_tarrow.Running()) {
    _tarrow.Signal(SIGKILL);
    (void)_tarrow.WaitExit(20s);
  }
  _audio.reset();
  _encoder.reset();
  _supervisor.reset();
}

void SpeechNetworkTest::TearDown() {
  EndRun([this] { return Diagnostics(); });
  (void)_recogniser.Stop();
  ferryman_test::LibraryRelayTest::TearDown();
}

}  // namespace speech_test
