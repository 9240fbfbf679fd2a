#pragma once
// What the results of one Speechmatics recogniser carry from one service
// message to the next: the acknowledged audio frame, where the last result
// ended, the last speaker and words, and the audio events waiting for a
// place in a transcript. Each recogniser has its own, so channels never mix.
//
// Records are read on the recogniser's I/O thread. seq_no may be read from
// any thread; the event queue and the last kept words (last word, last event
// of each kind) are guarded by audioEventsMutex.

#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "WordInfo.h"
#include "WordList.h"

struct SpeechmaticsResultState {
  // Queued events beyond this many push out the oldest.
  static constexpr size_t kMaxQueuedAudioEvents = 64;

  // The highest audio frame the service acknowledged on this connection.
  std::atomic<uint32_t> seq_no{0};
  // End offset of the last transcript result read.
  boost::posix_time::time_duration _lastWordEndTime{0, 0, 0};
  // The last word appended to any record.
  std::shared_ptr<WordInfo> static_pPrevWord;
  std::string _lastSpeaker;

  std::mutex audioEventsMutex;
  // Guarded by audioEventsMutex.
  WordList audioEventsToInject;
  std::shared_ptr<WordInfo> _pLastWord;
  std::shared_ptr<WordInfo> _pLastMusic;
  std::shared_ptr<WordInfo> _pLastApplause;
  std::shared_ptr<WordInfo> _pLastLaughter;
  uint64_t nDroppedAudioEvents = 0;

  // The service acknowledged frame n; seq_no keeps the highest.
  void acknowledge(uint32_t n) {
    uint32_t seen = seq_no.load();
    while (n > seen && !seq_no.compare_exchange_weak(seen, n)) {
    }
  }

  // A new service session counts its frames and offsets from zero again.
  void restartConnection() {
    seq_no = 0;
    _lastWordEndTime = boost::posix_time::time_duration(0, 0, 0);
  }
};
