#include "LogInDecrypter.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>

#include "EpollSet.h"
#include "LogInNetMessage.h"
#include "NetMessage.h"
#include "RSACrypt.h"
#include "SignalThread.h"

LogInDecrypter logInDecrypter;

namespace {

constexpr unsigned kMaxDefaultThreads = 4;

void WipeString(std::string& s) {
  // The whole buffer: a string that was moved from may keep its old bytes.
  s.resize(s.capacity());
  if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
  s.clear();
}

}  // namespace

void DecryptedLogIn::Wipe() {
  WipeString(password);
  OPENSSL_cleanse(key, sizeof key);
}

bool DecryptLogIn(EVP_PKEY* privateKey, const char* msg, int len, DecryptedLogIn& out) {
  DavAde::LogInNetMessage login(msg, len);
  DavAde::RSADecrypterImpl decrypter(privateKey);
  if (!login.RSADecrypt(&decrypter)) return false;
  out.name = login.GetName();
  out.company = login.GetAgency();
  out.password = login.GetPassword();
  out.function = login.GetFunction().lValue;
  out.loginNumber = login.GetLoginNumber();
  out.senderId = DavAde::GetNetMessageSenderID(msg, len);
  login.GetDESKey(out.key);
  return true;
}

unsigned DefaultLogInDecrypterThreads() {
  return std::min(kMaxDefaultThreads, std::max(1u, std::thread::hardware_concurrency() / 4));
}

LogInDecrypter::~LogInDecrypter() {
  RequestStop();
  // Threads still running at exit are detached by their SupervisedThread;
  // this object is static and outlives the main loop.
}

bool LogInDecrypter::Start(unsigned n, EVP_PKEY* privateKey, int* errorNumber) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _bStop = false;
    _key = privateKey;
  }
  for (unsigned i = 0; i < n; ++i) {
    auto thread = std::make_unique<SupervisedThread>();
    if (!thread->Start("login_decrypter_thread", [this, i] { RunJobs(i); }, errorNumber)) return false;
    _threads.push_back(std::move(thread));
  }
  return true;
}

bool LogInDecrypter::Running() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return !_bStop && !_threads.empty();
}

void LogInDecrypter::Post(Job job) {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _jobs.push_back(std::move(job));
  }
  _cvJobs.notify_one();
}

std::deque<LogInDecrypter::Result> LogInDecrypter::TakeResults() {
  std::deque<Result> out;
  std::lock_guard<std::mutex> lock(_mutex);
  out.swap(_results);
  return out;
}

void LogInDecrypter::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _bStop = true;
    _jobs.clear();
    for (Result& result : _results) result.logIn.Wipe();
    _results.clear();
  }
  _cvJobs.notify_all();
}

bool LogInDecrypter::JoinUntil(SupervisedThread::Clock::time_point deadline) {
  bool bAllJoined = true;
  for (auto& thread : _threads) {
    if (thread->Running() && !thread->JoinUntil(deadline)) bAllJoined = false;
  }
  if (bAllJoined) _threads.clear();
  return bAllJoined;
}

void LogInDecrypter::RunJobs(unsigned number) {
  try {
    for (;;) {
      Job job;
      EVP_PKEY* key = nullptr;
      {
        std::unique_lock<std::mutex> lock(_mutex);
        _cvJobs.wait(lock, [this] { return _bStop || !_jobs.empty(); });
        if (_bStop) break;
        job = std::move(_jobs.front());
        _jobs.pop_front();
        key = _key;
      }
      Result result;
      result.serial = job.serial;
      result.bDecrypted = DecryptLogIn(key, job.message.data(), static_cast<int>(job.message.size()), result.logIn);
      {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_bStop) {
          result.logIn.Wipe();
          break;
        }
        _results.push_back(std::move(result));
      }
      // A short password moves by copy and stays in this one's buffer.
      result.logIn.Wipe();
      WakeMainLoop();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "FATAL: Exception in login_decrypter_thread %u: %s\n", number, e.what());
    std::fflush(stderr);
    exitRequested = 1;
  }
}
