#pragma once
// Speech synthesis through a long-lived script child: one utterance per line
// on the child's standard input, raw PCM (16-bit little-endian, 24000 Hz,
// mono, no headers) back on its standard output. The engine reads the
// audio right after each line and on a tick every 500 ms (the first after
// 3 s) and hands each piece to the audio-out handler as (bytes, 1, 2, 24000,
// 1). A piece always holds whole samples: a read that ends inside a sample
// keeps its odd byte for the next piece.
//
// The command line is the interpreter (run by its path, no PATH search) with
// the arguments interpreter, script and language; GOOGLE_TRANSLATE_PYTHON_INTERPRETER
// and GOOGLE_TTS_PYTHON_SCRIPT replace the defaults below, which are taken
// from the engine's install folder. I/O thread only; the tick's timer comes
// from the clock in force.

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <memory>
#include <string>

#include "AsrClock.h"
#include "ScriptChild.h"
#include "ScriptChildReader.h"
#include "TextToSpeechProvider.h"

class GoogleTextToSpeechProvider : public TextToSpeechProvider {
 public:
  static constexpr unsigned bytesPerSample = 2;
  static constexpr unsigned sampleRate = 24000;
  static constexpr unsigned channels = 1;
  static constexpr int kFirstTickMillis = 3000;
  static constexpr int kTickMillis = 500;
  static constexpr size_t kReadPiece = 640;
  // Read at most this much in one go (10 s of audio), so a child that keeps
  // writing cannot hold the I/O thread.
  static constexpr size_t kReadCap = 480000;
  // A statistics line after this many ticks.
  static constexpr int kStatsEveryTicks = 20;

  [[nodiscard]] static ScriptChildSettings defaultChildSettings();

  GoogleTextToSpeechProvider(boost::asio::io_context& ios, const std::string& sLang);
  GoogleTextToSpeechProvider(boost::asio::io_context& ios, const std::string& sLang,
                             const ScriptChildSettings& settings);
  ~GoogleTextToSpeechProvider() override;

  int startGet(std::string sText) override;
  void close();

  // What startGet sends for a text ("" when nothing is to be spoken).
  [[nodiscard]] static std::string utteranceLine(const std::string& sText);
  [[nodiscard]] const LongLivedScriptChild& child() const { return _reader.child(); }

 private:
  void _start(const ScriptChildSettings& settings);
  void _takeChildOutput(ScriptChildOutput output);
  void _printStatsEveryFewTicks();
  void _childGone(const char* why);

  int _printStatsCount = 0;
  long _lastReadBytesAmount = 0;
  boost::posix_time::ptime _lastBytesReadTime;
  bool _bGoneLogged = false;
  // Hands over whole samples: the first byte of a sample whose second byte
  // has not come yet waits for the next read.
  ScriptChildReader _reader;
};
