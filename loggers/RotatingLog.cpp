/*
 * Queues finished messages from calling threads and lets one writer thread append them to a dated
 * file in batches. writeToLog puts an entry on the queue under _queueMutex; runWriter swaps the
 * whole queue out and hands it to writeBatch, which does the file work under _fileMutex. The two
 * mutexes are never held together, so there is no lock order to keep. A failed open or write
 * leaves its count in _nConsoleMessages or _nLostMessages, which the next batch turns into a
 * catch-up line when it tries the file again.
 */
#include "RotatingLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "NetUtils.h"

namespace {

constexpr mode_t kFolderMode = 0750;
constexpr mode_t kFileMode = 0640;

boost::posix_time::ptime systemLocalTime() { return boost::posix_time::second_clock::local_time(); }

// O_APPEND puts each write at the end of the file, so a restart on the same day continues it;
// O_CLOEXEC keeps the descriptor out of programs this process executes.
int openForAppending(const std::string& name) {
  return ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kFileMode);
}

}  // namespace

RotatingLog::RotatingLog() : _opener(openForAppending), _clock(systemLocalTime) {}

RotatingLog::~RotatingLog() {
  // A joinable thread must not be destroyed; the engine itself closes its
  // logs on its exit path, this only covers logs that go out of scope.
  closeLogWithFlush(false);
}

// The folder, prefix and date are in place before the thread starts, since the writer reads them
// at its first batch. A second call changes folder and prefix but starts no second writer; after a
// close no writer starts at all.
bool RotatingLog::setup(std::string sBaseDir, std::string sAppName) {
  {
    std::lock_guard<std::mutex> lock(_fileMutex);
    _sBaseDir = std::move(sBaseDir);
    _sAppName = std::move(sAppName);
    (void)makeFolder();
    _currentLogDate = now().date();
  }
  std::lock_guard<std::mutex> lock(_queueMutex);
  if (_threadPtr || _bClosed) return true;
  _bStopThread = false;
  _threadPtr = std::make_unique<std::thread>([this] { runWriter(); });
  return true;
}

void RotatingLog::setConsoleOnly() {
  std::lock_guard<std::mutex> lock(_fileMutex);
  _bConsole = true;
}

void RotatingLog::setMaxDailyLines(int64_t lMaxDailyLines) {
  std::lock_guard<std::mutex> lock(_fileMutex);
  _lMaxDailyLines = lMaxDailyLines;
}

int64_t RotatingLog::maxDailyLines() const {
  std::lock_guard<std::mutex> lock(_fileMutex);
  return _lMaxDailyLines;
}

void RotatingLog::setFileOpener(FileOpener opener) {
  std::lock_guard<std::mutex> lock(_fileMutex);
  // An empty function restores the default, because calling an empty std::function throws. The
  // opener runs while _fileMutex is held, so it must not call a method that takes that mutex.
  _opener = opener ? std::move(opener) : FileOpener(openForAppending);
}

void RotatingLog::setClock(LocalClock clock) { _clock = clock ? std::move(clock) : LocalClock(systemLocalTime); }

boost::posix_time::ptime RotatingLog::now() const { return _clock(); }

void RotatingLog::writeToLog(bool timePrefix, const std::string& sMsg) {
  // Built before the lock is taken, which keeps the lock short; two threads can therefore be
  // queued in a different order from their stamps.
  std::string entry = timePrefix ? makeTimeStampForLog() + sMsg : sMsg;
  {
    std::lock_guard<std::mutex> lock(_queueMutex);
    if (_bClosed) return;
    // The first number handed out is 1, which leaves 0 free to mean an empty batch in runWriter.
    _logMsgQueue.emplace_back(++_nQueuedSeq, std::move(entry));
  }
  _queueReady.notify_one();
}

void RotatingLog::writeToLog(bool timePrefix, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = DavAde::vstring_format(format, args);
  va_end(args);
  // A std::string argument selects the other overload, so percent signs in the formatted text are
  // not read as a format again.
  writeToLog(timePrefix, text);
}

void RotatingLog::writeLogStr(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = DavAde::vstring_format(format, args);
  va_end(args);
  writeToLog(true, text);
}

void RotatingLog::printToLog_str(const std::string& sMsg) { writeToLog(true, sMsg); }

std::string RotatingLog::makeTimeStampForLog() const {
  const boost::posix_time::ptime t = now();
  // A special time has no calendar fields to print; the dashes keep the usual 20-character width.
  if (t.is_special()) return "--/--/-- --:--:-- - ";
  const auto d = t.date();
  const auto tod = t.time_of_day();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%02d %02d:%02d:%02d - ", static_cast<int>(d.month()),
                static_cast<int>(d.day()), static_cast<int>(d.year()) % 100, static_cast<int>(tod.hours()),
                static_cast<int>(tod.minutes()), static_cast<int>(tod.seconds()));
  return buf;
}

std::string RotatingLog::logFileName(const std::string& sBaseDir, const std::string& sAppName,
                                     const boost::gregorian::date& day) {
  // 7 March 2005 with "logs" and "app" gives "logs/app_log_03_07_5".
  return DavAde::string_format("%s/%s_log_%02d_%02d_%d", sBaseDir.c_str(), sAppName.c_str(),
                               static_cast<int>(day.month()), static_cast<int>(day.day()),
                               static_cast<int>(day.year()) % 100);
}

void RotatingLog::waitUntilWritten() {
  std::unique_lock<std::mutex> lock(_queueMutex);
  if (!_threadPtr) return;
  // Fixed on entry, so messages that other threads queue meanwhile do not prolong the wait.
  const uint64_t target = _nQueuedSeq;
  _batchWritten.wait(lock, [&] { return _nWrittenSeq >= target || !_threadPtr; });
}

void RotatingLog::closeLogWithFlush(bool printCloseMessages) {
  if (printCloseMessages) writeLogStr("Closing Log\n");
  std::unique_ptr<std::thread> writer;
  {
    std::lock_guard<std::mutex> lock(_queueMutex);
    if (_threadPtr) {
      _bStopThread = true;
      // The empty line marks the end of a run in the file.
      _logMsgQueue.emplace_back(++_nQueuedSeq, "\n");
      // Taken under the lock, so a second caller finds null and only one thread joins. The join
      // itself waits until the lock is released, because the writer needs _queueMutex to finish.
      writer = std::move(_threadPtr);
    }
    // Set in the same locked section as the last entry, so nothing can be queued behind it.
    _bClosed = true;
  }
  if (writer) {
    _queueReady.notify_one();
    writer->join();
    _batchWritten.notify_all();
    if (printCloseMessages) {
      std::printf("log joined\n");
      std::fflush(stdout);
    }
  }
  std::lock_guard<std::mutex> lock(_fileMutex);
  closeFile();
}

void RotatingLog::runWriter() {
  std::deque<std::pair<uint64_t, std::string>> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(_queueMutex);
      _queueReady.wait(lock, [&] { return !_logMsgQueue.empty() || _bStopThread; });
      batch.swap(_logMsgQueue);
    }
    // Never holds the queue lock while writing, so callers never wait on file I/O.
    const uint64_t lastSeq = batch.empty() ? 0 : batch.back().first;
    writeBatch(batch);
    batch.clear();
    std::unique_lock<std::mutex> lock(_queueMutex);
    if (lastSeq != 0) _nWrittenSeq = lastSeq;
    _batchWritten.notify_all();
    // A stop request alone does not end the loop: entries that arrived during the write get
    // another round first.
    if (_bStopThread && _logMsgQueue.empty()) return;
  }
}

void RotatingLog::writeBatch(std::deque<std::pair<uint64_t, std::string>>& batch) {
  if (batch.empty()) return;
  std::lock_guard<std::mutex> lock(_fileMutex);
  if (_bConsole) {
    for (const auto& item : batch) std::fwrite(item.second.data(), 1, item.second.size(), stdout);
    std::fflush(stdout);
    return;
  }
  // A removed file must be closed first, since openFileForToday keeps a descriptor that is still
  // open for the current day.
  closeRemovedFile();
  openFileForToday();
  if (_nLogFd < 0) {
    // The open failed: this batch goes to the terminal, and the next batch
    // tries the file again.
    for (const auto& item : batch) std::fwrite(item.second.data(), 1, item.second.size(), stdout);
    std::fflush(stdout);
    _nConsoleMessages += batch.size();
    return;
  }
  std::string text;
  const uint64_t missing = _nLostMessages + _nConsoleMessages;
  if (missing > 0) {
    text = DavAde::string_format("%sLog: %llu messages could not be written to this file (%s)\n",
                                 _bLineOpen ? "\n" : "", static_cast<unsigned long long>(missing),
                                 _sWriteError.c_str());
  }
  for (const auto& item : batch) takeEntry(item.second, text);
  writeToFile(text, batch.size());
}

// The cap counts entries, not newlines. With a cap of 2, two entries get in, the third is replaced
// by the truncation line and raises the count to 3, and later ones are dropped silently.
void RotatingLog::takeEntry(const std::string& entry, std::string& out) {
  if (_lMaxDailyLines != kNoLineCap && _lNumLines >= _lMaxDailyLines) {
    if (_lNumLines == _lMaxDailyLines) {
      out += DavAde::string_format("Log File Truncated at %ld lines\n", static_cast<long>(_lMaxDailyLines));
      ++_lNumLines;
    }
    return;
  }
  out += entry;
  ++_lNumLines;
}

void RotatingLog::writeToFile(const std::string& text, uint64_t messages) {
  size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text, so the loop goes on from the first unwritten byte.
    const ssize_t n = ::write(_nLogFd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int err = n < 0 ? errno : EIO;
    if (_nLostMessages == 0) {
      std::fprintf(stderr, "Log: cannot write to %s (%s); messages are lost until it can be written again\n",
                   _sLogFileName.c_str(), std::strerror(err));
      std::fflush(stderr);
    }
    _sWriteError = std::strerror(err);
    // The whole batch counts as lost, even when its first part reached the file.
    _nLostMessages += messages;
    // With nothing written the flag keeps its value, as an earlier half line may still end the
    // file.
    if (done > 0) _bLineOpen = text[done - 1] != '\n';
    // Opened again at the next batch, which finds out whether room came back.
    closeFile();
    return;
  }
  if (_nLostMessages > 0 || _nConsoleMessages > 0) {
    std::string missing;
    if (_nLostMessages > 0) missing = std::to_string(_nLostMessages) + " messages were lost";
    if (_nLostMessages > 0 && _nConsoleMessages > 0) missing += " and ";
    if (_nConsoleMessages > 0) missing += std::to_string(_nConsoleMessages) + " messages went to standard output";
    std::fprintf(stderr, "Log: %s is written again; %s\n", _sLogFileName.c_str(), missing.c_str());
    std::fflush(stderr);
  }
  _nLostMessages = 0;
  _nConsoleMessages = 0;
  _bLineOpen = false;
}

void RotatingLog::closeFile() {
  if (_nLogFd >= 0) ::close(_nLogFd);
  _nLogFd = -1;
}

void RotatingLog::closeRemovedFile() {
  // A deleted file stays writable through its descriptor but has a link count of 0. A renamed one
  // still has a link and stays in use.
  struct stat st {};
  if (_nLogFd < 0 || ::fstat(_nLogFd, &st) != 0 || st.st_nlink > 0) return;
  std::printf("log file %s was removed; making it again\n", _sLogFileName.c_str());
  std::fflush(stdout);
  closeFile();
}

// Makes one level only, and returns false for a folder that already exists as well as for a
// failure.
bool RotatingLog::makeFolder() {
  if (::mkdir(_sBaseDir.c_str(), kFolderMode) != 0) return false;
  std::printf("Created new directory %s for logging\n", _sBaseDir.c_str());
  std::fflush(stdout);
  return true;
}

void RotatingLog::openFileForToday() {
  // The day is that of writing, not of queueing: an entry stamped 23:59:59 goes to the next day's
  // file when its batch is written after midnight.
  const boost::gregorian::date today = now().date();
  if (today != _currentLogDate) {
    closeFile();
    _currentLogDate = today;
  }
  if (_nLogFd >= 0) return;
  const std::string name = logFileName(_sBaseDir, _sAppName, _currentLogDate);
  const bool sameFile = name == _sLogFileName;
  int fd = _opener(name);
  // The folder went away while the engine ran: made again, as at set-up.
  if (fd < 0 && errno == ENOENT && makeFolder()) fd = _opener(name);
  if (fd < 0) {
    const int err = errno;
    // Said once; the file is tried again at each later batch, quietly.
    if (!_bOpenFailing) {
      std::printf("problem opening log file %s\n", name.c_str());
      std::fflush(stdout);
      // The printing above may have changed errno, which perror reads.
      errno = err;
      std::perror("log file open");
      _bOpenFailing = true;
    }
    _sWriteError = std::strerror(err);
    return;
  }
  _bOpenFailing = false;
  _nLogFd = fd;
  // Reopened after a failed write or open: the same day's count goes on.
  if (!sameFile || _nLostMessages + _nConsoleMessages == 0) _lNumLines = 0;
  // Set only after a successful open, so sameFile compares with the last file really opened.
  _sLogFileName = name;
}
