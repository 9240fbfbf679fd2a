#pragma once
// A long-lived script child and the polling of what it writes, shared by
// the translation and speech-synthesis engines. The reader owns the child,
// its socket and the read tick; it reads everything the child has written
// (at most readCap bytes in one go) on each tick and whenever its owner asks
// right after a write, keeps back the end of the bytes that does not yet
// make a whole unit of the owner's protocol (a UTF-8 character, a sample),
// and hands the owner the whole units and the child's end. What is kept
// back stays below readCap bytes: a child that never finishes a unit has
// its bytes handed over as they stand, so memory stays bounded.
//
// I/O thread only: the tick's timer comes from the clock in force, and the
// handlers run on the thread that calls read() or runs the I/O context. The
// handlers never run once the reader is being destroyed.

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AsrClock.h"
#include "ScriptChild.h"

// What one read of the child gave its owner.
struct ScriptChildOutput {
  // Whole units: what an earlier read kept back, then this read's bytes, up
  // to where the owner's unit length cut them.
  std::string units;
  // Bytes this read took from the child (0: nothing new).
  size_t bytesRead = 0;
  // The child writes no more: it closed its end, the socket failed, or it
  // never started. Reported on every read from then on.
  bool ended = false;
};

class ScriptChildReader {
 public:
  struct Settings {
    // The first word of the reader's log lines ("GTTS", the engine key).
    std::string logName;
    int firstTickMillis = 3000;
    int tickMillis = 3000;
    // One recv's size, and the most one read takes in all.
    size_t readPiece = 4096;
    size_t readCap = 1 << 20;
  };

  // How many leading bytes of `pending` are whole units; the rest is kept
  // for the next read. `ended`: nothing more will come.
  using UnitLength = std::function<size_t(const std::string& pending, bool ended)>;
  // Called after a read that took bytes or found the child ended.
  using OutputHandler = std::function<void(ScriptChildOutput)>;
  // Called on every tick, after its read.
  using TickHandler = std::function<void()>;

  // Arms the first tick; the child starts with start().
  ScriptChildReader(boost::asio::io_context& ios, Settings settings, UnitLength unitLength, OutputHandler onOutput,
                    TickHandler onTick = {});
  ~ScriptChildReader();
  ScriptChildReader(const ScriptChildReader&) = delete;
  ScriptChildReader& operator=(const ScriptChildReader&) = delete;

  // Starts the child; says its ids on standard output when it runs.
  LongLivedScriptChild::StartResult start(const std::vector<std::string>& argv, int& error);
  // One send to the child, as LongLivedScriptChild::write.
  [[nodiscard]] long write(const std::string& data, int& error) { return _child.write(data, error); }
  // Reads what the child has written now and hands it to the owner.
  void read();
  // No more ticks; the pending one ends with operation_aborted.
  void stopTicks();

  [[nodiscard]] const LongLivedScriptChild& child() const { return _child; }
  // The child has written at least one byte: it ran.
  [[nodiscard]] bool heard() const { return _bHeard; }

 private:
  void _armTick(int millis);
  void _asyncReadChildNudge(const boost::system::error_code& ec);
  [[nodiscard]] std::string _takeUnits(bool ended);

  const Settings _settings;
  const UnitLength _unitLength;
  const OutputHandler _onOutput;
  const TickHandler _onTick;
  // Declared before the timer, so the timer is gone before the child is
  // reaped.
  LongLivedScriptChild _child;
  std::unique_ptr<AsrTimer> _pAsyncReadChildTimer;
  // Bytes read and not yet a whole unit.
  std::string _sPending;
  bool _bHeard = false;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};
