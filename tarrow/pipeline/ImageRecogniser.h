#pragma once
// What the engine asks of an image analyser of programme stills: load one
// still, start its text and face analyses, and read back the areas captions
// should avoid and the phrases it learned. The real one talks to Amazon
// Rekognition; tests put a stand-in in its place. Every call and the finished
// handler run on the engine's I/O thread.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "CaptionPlacement.h"

class ImageRecogniser {
 public:
  // 0 when the analyses of a still ended with a usable answer, -1 for each
  // failed request.
  using finished_handler_type = std::function<void(int)>;

  virtual ~ImageRecogniser() = default;

  virtual void set_image_finished_function(finished_handler_type handler) = 0;
  // False, keeping the earlier still, while analyses are outstanding.
  virtual bool loadImage(const char* data, size_t length) = 0;
  virtual bool requestDetectText() = 0;
  virtual bool requestRecognizeCelebrities() = 0;
  virtual std::vector<BoundingBox> getCaptionAvoidAreas() = 0;
  virtual size_t getNumPhrasesLearned() const = 0;
  // Each phrase followed by CR LF.
  virtual std::string getLearnedPhrasesFormatted() const = 0;
  virtual void clearPhrasesOlderThan(unsigned int seconds) = 0;
  // Stills in a row whose analyses the service refused for the key pair
  // (reset by a usable answer).
  [[nodiscard]] virtual size_t credentialRefusalsInARow() const { return 0; }
};
