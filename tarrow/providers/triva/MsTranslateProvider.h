#pragma once
// Translation through one script child per unit (engine key
// "microsoft-translate"). The child gets the unit, protected phrases marked,
// on its command line:
//   interpreter, script, marked-up text, from, to
// (by position: a text that starts with "-" is the script's to read as
// text). Its standard output is the translation, which counts only when it
// exits with status 0. An interpreter or script that cannot be used is said
// in startFault() and refused at start-up; a child that fails later loses
// its unit. The output is read to its end before the child is waited for,
// so a translation larger than a pipe's buffer cannot stall the child; both
// together take at most the unit limit, after which the child is killed and
// the unit lost (logged).
//
// _startGet blocks the I/O thread while the child runs, never longer than
// the unit limit. I/O thread only.

#include <string>
#include <vector>

#include "ScriptChild.h"
#include "TranslateProvider.h"

class MsTranslateProvider : public TranslateProvider {
 public:
  static constexpr int kDefaultUnitLimitMillis = 10000;
  // Output beyond this ends the unit: no caption line is this long.
  static constexpr size_t kOutputCap = 1 << 20;

  explicit MsTranslateProvider(boost::asio::io_context& ios);
  MsTranslateProvider(boost::asio::io_context& ios, const ScriptChildSettings& settings,
                      int unitLimitMillis = kDefaultUnitLimitMillis);

  [[nodiscard]] int startConnection() override { return 1; }

  // The child's command line for one marked-up unit.
  [[nodiscard]] std::vector<std::string> commandFor(const std::string& markedUnit) const;

 protected:
  int _startGet(std::string sText) override;

 private:
  // The child's output when it ended with status 0 within the limit.
  [[nodiscard]] bool _runUnitChild(const std::vector<std::string>& argv, std::string& output);

  ScriptChildSettings _settings;
  int _nUnitLimitMillis;
};
