#pragma once
// A recogniser track as the caption formatter sees a speaker: its label and
// channel, the words it holds back, and its punctuator's forced mark. Holds
// the track by reference; the caption track drops it with the track.
//
// The formatter asks for the held words while the caption track outputs a
// list; they are released from the I/O context after that output, so that
// they queue behind what is queued and the limiter is not run inside its
// own output.

#include <string>

#include "AsrTrack.h"
#include "SpeakerTrack.h"

class AsrTrackSpeaker : public SpeakerTrack {
 public:
  explicit AsrTrackSpeaker(AsrTrack& track) : _track(track) {}

  [[nodiscard]] std::string speakerLabel() const override { return _track.speakerLabel; }
  [[nodiscard]] size_t audioChannelIdx() const override { return _track.audioChannelIdx; }
  void sendBufferedWords() override { _track.releaseBufferedWordsSoon(); }
  [[nodiscard]] std::string insertPunctuation(bool bForce) override {
    return _track.getPunctuator().insertPunctuation(bForce);
  }

 private:
  AsrTrack& _track;
};
