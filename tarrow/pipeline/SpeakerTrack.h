#pragma once
// What the caption formatter asks of the recogniser track whose words it
// draws: the speaker's label, the channel (for a diagnostic line), the words
// the track holds back, and its punctuator's mark for its last word when the
// speaker changes. Called on the engine's I/O thread only.

#include <cstddef>
#include <string>

class SpeakerTrack {
 public:
  virtual ~SpeakerTrack() = default;

  // Shown at a change to this speaker; may be empty.
  [[nodiscard]] virtual std::string speakerLabel() const = 0;
  [[nodiscard]] virtual size_t audioChannelIdx() const = 0;
  // Another speaker's words arrived: release the words held back. A track
  // may hand them to the formatter from inside this call, or later.
  virtual void sendBufferedWords() = 0;
  // The mark the punctuator adds to its last word when forced; empty for none.
  [[nodiscard]] virtual std::string insertPunctuation(bool bForce) = 0;
};
