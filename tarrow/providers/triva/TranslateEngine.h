#pragma once
// Translation through one long-lived script child per provider (engine keys
// "google-translate" and "deepl-translate"). Each unit, its protected phrases
// marked with no-translate spans, goes to the child's standard input as one
// line; whatever the child has written to its standard output is read right
// after each line and on a tick every 3 s, and every read is one translation
// block for _readTranslation. The child runs as long as the provider and
// sees end of input when the provider goes.
//
// Command lines (the interpreter is run by its path, no PATH search; its
// path is also the first argument):
//   google-translate: interpreter, script, from, to, glossary id
//   deepl-translate:  interpreter, script, from, to, "true"|"false", tone,
//                     glossary id
// The interpreter and script come from the engine key's variables, else the
// defaults of translateChildSettings(), taken from the install folder.
//
// A child whose interpreter or script cannot be used is not started and says
// so in startFault() (the start-up refuses it). A child that ends is reported
// once through the error callback: as a settings fault when it never wrote
// anything (it never ran), else as a fatal error. Writes to it fail with
// EPIPE and never raise SIGPIPE. I/O thread only; the tick's timer comes from the clock
// in force.

#include <memory>
#include <string>
#include <vector>

#include "ScriptChild.h"
#include "ScriptChildReader.h"
#include "TranslateProvider.h"
#include "TranslateProviderInitParams.h"

// The interpreter and script settings of an engine key ("google-translate",
// "deepl-translate", "microsoft-translate"); empty for another key.
[[nodiscard]] ScriptChildSettings translateChildSettings(const std::string& engineKey);

// The long-lived child's command line for the record's engine key.
[[nodiscard]] std::vector<std::string> translateChildCommand(const TranslateProviderInitParams& record,
                                                             const ScriptChildSettings& settings);

class TranslateEngine : public TranslateProvider {
 public:
  static constexpr int kFirstTickMillis = 3000;
  static constexpr int kTickMillis = 3000;
  static constexpr size_t kReadPiece = 4096;
  // At most this much is read in one go, so a child that keeps writing
  // cannot hold the I/O thread; the rest waits for the next read.
  static constexpr size_t kReadCap = 1 << 20;

  TranslateEngine(TranslateProviderInitParams* record, boost::asio::io_context& ios);
  TranslateEngine(TranslateProviderInitParams* record, boost::asio::io_context& ios,
                  const ScriptChildSettings& settings);
  ~TranslateEngine() override;

  void close() override;
  [[nodiscard]] int startConnection() override { return 1; }

  [[nodiscard]] const LongLivedScriptChild& child() const { return _reader.child(); }
  // What a unit is sent as.
  [[nodiscard]] std::string payloadFor(const std::string& unit) { return _markProtectedPhrases(unit) + "\n"; }

 protected:
  int _startGet(std::string sText) override;

 private:
  void _start(TranslateProviderInitParams& record, const ScriptChildSettings& settings);
  void _takeChildOutput(const ScriptChildOutput& output);
  void _reportGone(const std::string& what);

  ScriptChildSettings _settings;
  std::string _translateEngine;
  std::string _strContext;
  // Hands over whole UTF-8 characters: an unfinished one at the end of a
  // read waits for the next.
  ScriptChildReader _reader;
};
