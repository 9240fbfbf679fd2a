// The tarrow program with a recogniser of text lines in place of the
// configured one, for tests that run the whole engine on the network: every
// so much audio the channel receives, the next line of a file becomes one
// final result. The ports come from the environment as TestNetworkPorts.h
// says; everything else is the real start-up. Without a file of lines the
// configured provider stays (a translating engine reads the program's
// captions, not its audio).
//
//   TARROW_TEST_LINES      file of result lines
//   TARROW_TEST_LINE_BYTES audio bytes (16 kHz 16-bit mono) per line; 6400

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "AsrProviderFactory.h"
#include "FakeProviderWebSocket.h"
#include "SingleCaptionTrackInitParams.h"
#include "TarrowMain.h"
#include "TestNetworkPorts.h"

namespace {

using tarrow_test_program::Env;

struct LineFedParams : FakeProviderInitParams {
  LineFedParams() { sEngine = "line-fed"; }
};

class LineFedProvider : public FakeProviderWebSocket {
 public:
  LineFedProvider(boost::asio::io_context& ioc, LineFedParams* params) : FakeProviderWebSocket(params), _ioc(ioc) {
    std::ifstream in(Env("TARROW_TEST_LINES"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) _lines.push_back(line);
    }
    _bytesPerLine = std::strtoul(Env("TARROW_TEST_LINE_BYTES", "6400").c_str(), nullptr, 10);
    if (_bytesPerLine == 0) _bytesPerLine = 6400;
  }

  bool isReady() override { return true; }

  // The audio playout thread: the result goes to the I/O thread.
  void sendAudio(const void* /*data*/, size_t len) override {
    _bytes += len;
    if (_bytes < _bytesPerLine || _next >= _lines.size()) return;
    _bytes = 0;
    const std::string line = _lines[_next++];
    boost::asio::post(_ioc, [this, line] { deliver(line); });
  }

 private:
  void deliver(const std::string& line) {
    FakeProviderMessage msg(line);
    // Final words that end about now, 300 ms apart, each line after the
    // one before.
    WordList words;
    const auto now = AsrClock::current().now();
    const auto& pieces = msg.aResultWords.getWords();
    const long n = static_cast<long>(pieces.size());
    auto start = now - boost::posix_time::milliseconds(300 * n);
    if (!_ptNext.is_special() && start < _ptNext) start = _ptNext;
    for (long i = 0; i < n; ++i, start += boost::posix_time::milliseconds(300)) {
      words.addWord(std::make_shared<WordInfo>(pieces[static_cast<size_t>(i)]->getWord(), start,
                                               start + boost::posix_time::milliseconds(250), true));
    }
    _ptNext = start + boost::posix_time::milliseconds(500);
    msg._setResultWords(words);
    msg.isFinal = true;
    fake_on_message(msg);
  }

  boost::asio::io_context& _ioc;
  std::vector<std::string> _lines;
  size_t _bytesPerLine = 6400;
  size_t _bytes = 0;
  size_t _next = 0;
  boost::posix_time::ptime _ptNext;
};

AsrProvider* BuildLineFed(boost::asio::io_context& ioc, AsrProviderInitParams* params, size_t /*channel*/) {
  auto* record = dynamic_cast<LineFedParams*>(params);
  return record != nullptr ? new LineFedProvider(ioc, record) : nullptr;
}

}  // namespace

int main(int argc, char* argv[]) {
  (void)registerAsrProvider({"line-fed", &BuildLineFed, TrackPunctuation::kUnchanged, TrackAudio::kAttached});
  TarrowMainHooks hooks;
  hooks.adjustSettings = [](TarrowInitParams& settings) {
    tarrow_test_program::StampReleases(*settings.pSingleCaptionTrackIP);
    if (Env("TARROW_TEST_LINES").empty()) return;
    static auto* params = new LineFedParams;
    settings.pSingleCaptionTrackIP->pProviderSettings = params;
  };
  hooks.engine.beforeOpen = &tarrow_test_program::UseTestNetworkPorts;
  return tarrow_main(argc, argv, hooks);
}
