#pragma once
// The engine's daily log file. Any thread hands it finished text and returns
// at once; one writer thread of its own appends the text, in order, to
// "<dir>/<prefix>_log_MM_DD_Y" (Y: the year modulo 100, unpadded) named after
// the local date, and opens the next day's file at the first batch after
// local midnight. It is also a client-library log sink: printToLog_str
// queues the text with a time stamp.
//
// Life: constructed idle; setup() starts the writer; closeLogWithFlush()
// writes everything queued before it, stops the writer and closes the file.
// Text queued after the close is dropped. The clock, the line cap and the
// console choice are set before setup().
//
// Files are opened with O_NOFOLLOW and mode 0640, the folder is made 0750
// (both as masked by the umask): a planted symbolic link is never written
// through. A file that cannot be opened is said once on standard output,
// and the batches go there until an open at a later batch succeeds. A file
// removed while in use (its folder deleted) is noticed at the next batch,
// and the folder and file are made again. A write that fails (a full disk)
// is said once on standard error; the file is opened again at each later
// batch. Either way the first batch that gets into the file starts on a
// line of its own, after a line saying how many messages are not in it.

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "LogPrint.h"

class RotatingLog : public VoroAPI::LogPrint {
 public:
  // The local wall-clock time now; the writer thread calls it too.
  using LocalClock = std::function<boost::posix_time::ptime()>;

  static constexpr int64_t _lDEFAULT_MAX_DAILY_LINES = 300000;
  // A line cap that never truncates (the caption archive must keep every line).
  static constexpr int64_t kNoLineCap = -1;

  RotatingLog();
  ~RotatingLog() override;
  RotatingLog(const RotatingLog&) = delete;
  RotatingLog& operator=(const RotatingLog&) = delete;

  // Sets the folder and prefix, makes the folder when it is missing and
  // starts the writer. Always true; a folder that cannot be used shows when
  // the first file is opened.
  bool setup(std::string sBaseDir, std::string sAppName);
  // From now on every message goes to standard output; no file is opened.
  void setConsoleOnly();
  // The most messages one day's file takes (the truncation line included);
  // kNoLineCap for none.
  void setMaxDailyLines(int64_t lMaxDailyLines);
  [[nodiscard]] int64_t maxDailyLines() const;
  void setClock(LocalClock clock);
  // Opens the day's file for appending (a descriptor, or -1 with errno);
  // tests open another file in its place. Before setup().
  using FileOpener = std::function<int(const std::string& name)>;
  void setFileOpener(FileOpener opener);

  void writeToLog(bool timePrefix, const std::string& sMsg);
  void writeToLog(bool timePrefix, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // writeToLog with the time stamp.
  void writeLogStr(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void printToLog_str(const std::string& sMsg) override;

  // "MM/DD/YY hh:mm:ss - " of the clock's time now.
  [[nodiscard]] std::string makeTimeStampForLog() const;

  // Returns once every message queued before the call has been written and
  // flushed (at once when no writer runs).
  void waitUntilWritten();

  // Queues "Closing Log\n" when asked, then lets the writer write everything
  // queued, ends it and closes the file; with printCloseMessages, prints
  // "log joined" on standard output once the writer has ended. Safe to call
  // again (later calls find nothing to do).
  void closeLogWithFlush(bool printCloseMessages);

  // The file name for a local date, as the writer forms it.
  [[nodiscard]] static std::string logFileName(const std::string& sBaseDir, const std::string& sAppName,
                                               const boost::gregorian::date& day);

 private:
  void runWriter();
  void writeBatch(std::deque<std::pair<uint64_t, std::string>>& batch);
  void openFileForToday();
  void closeFile();
  // The file's name was removed (its folder deleted): closed, so that the
  // next open makes them again.
  void closeRemovedFile();
  [[nodiscard]] bool makeFolder();
  // Appends the entry to `out`, counting it against the day's cap.
  void takeEntry(const std::string& entry, std::string& out);
  // Writes the batch's text; `messages` of them, all lost when it fails.
  void writeToFile(const std::string& text, uint64_t messages);
  [[nodiscard]] boost::posix_time::ptime now() const;

  std::unique_ptr<std::thread> _threadPtr;
  // Held by the writer while it writes and flushes; guards the file state.
  mutable std::mutex _fileMutex;
  // Guards the queue, the sequence numbers and the stop and closed flags.
  std::mutex _queueMutex;
  std::condition_variable _queueReady;
  std::condition_variable _batchWritten;
  bool _bConsole = false;
  int64_t _lMaxDailyLines = _lDEFAULT_MAX_DAILY_LINES;
  std::string _sBaseDir;
  std::string _sAppName;
  // Each entry with its sequence number, for waitUntilWritten.
  std::deque<std::pair<uint64_t, std::string>> _logMsgQueue;
  uint64_t _nQueuedSeq = 0;
  uint64_t _nWrittenSeq = 0;
  int _nLogFd = -1;
  std::string _sLogFileName;
  // Messages lost to failed writes since the last one that got through.
  uint64_t _nLostMessages = 0;
  // Messages written to standard output while the file could not be opened.
  uint64_t _nConsoleMessages = 0;
  bool _bOpenFailing = false;
  std::string _sWriteError;
  // The last failed write may have left half a line.
  bool _bLineOpen = false;
  FileOpener _opener;
  boost::gregorian::date _currentLogDate;
  int64_t _lNumLines = 0;
  bool _bStopThread = false;
  bool _bClosed = false;
  LocalClock _clock;
};
