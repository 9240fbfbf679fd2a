#pragma once
// The engine's client of the Amazon Rekognition image service. For each
// still the engine loads, it posts a text detection and a celebrity
// recognition (SigV4-signed JSON over HTTPS, each under a time-out) and
// keeps what captions should avoid (merged text lines, faces) and the
// phrases worth teaching the recogniser (lines read and names matched with
// high confidence). A failed request writes the posted still to
// "aws_err.jpg" in the working folder and reports -1; the main log gets the
// failure (an error answer's type and message) once while it lasts.
//
// Threads: every call, and every completion, runs on the engine's I/O
// thread; no lock. Destroying the client drops the requests in flight
// without calling the finished handler.
//
// Secrets: the keys only sign; neither they nor a request is logged.

#include <json/value.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "AwsSigV4.h"
#include "CaptionPlacement.h"
#include "HttpsClient.h"
#include "ImageRecogniser.h"
#include "LearningLibrary.h"

struct ImageRekognitionSettings {
  // The service's host name, with ":port" only off the standard port. No
  // built-in value: without one every request fails.
  std::string sHost;
  std::string sRegion = AwsSigV4::kDefaultRegion;
  AwsSigV4::Credentials credentials;
  // From the start of a request to the end of its answer.
  std::chrono::milliseconds timeout{10000};
  // Authorities trusted besides the system's; none when empty.
  std::string sTrustedCAFile;
  // A steady-clock time-out when empty.
  HttpsClient::DeadlineMaker deadline;
  VisionUtcClock utcClock;
};

// The process's settings: the keys from the credential strings the start-up
// filled, the host and region from the environment variables
// TULO_AMAZON_REKOGNITION_HOST and TULO_AMAZON_REKOGNITION_REGION.
[[nodiscard]] ImageRekognitionSettings imageRekognitionSettingsFromProcess();

class ImageRekognition : public ImageRecogniser {
 public:
  static constexpr double kMinTextArea = 0.0009;
  static constexpr double kMinFaceArea = 6.4e-5;
  // A face box is shrunk to its central half.
  static constexpr double faceScale = 0.5;
  // The service reports confidences in percent.
  static constexpr double kLearnTextConfidence = 95.0;
  static constexpr double kLearnCelebrityConfidence = 80.0;
  static constexpr double kMergeTolerance = 0.02;

  explicit ImageRekognition(boost::asio::io_context& ios);
  ImageRekognition(boost::asio::io_context& ios, ImageRekognitionSettings settings);
  ~ImageRekognition() override;
  ImageRekognition(const ImageRekognition&) = delete;
  ImageRekognition& operator=(const ImageRekognition&) = delete;

  void set_image_finished_function(finished_handler_type handler) override;
  bool loadImage(const char* data, size_t length) override;
  bool requestDetectText() override;
  bool requestRecognizeCelebrities() override;
  bool requestDetectLabels();
  [[nodiscard]] bool isWaitingForResponse() const;

  std::vector<BoundingBox> getCaptionAvoidAreas() override;
  [[nodiscard]] size_t getNumPhrasesLearned() const override { return _phrasesLearned.getNumPhrasesLearned(); }
  [[nodiscard]] std::string getLearnedPhrasesFormatted() const override {
    return _phrasesLearned.getPhrasesFormatted();
  }
  void clearPhrasesLearned() { _phrasesLearned.clear(); }
  void clearPhrasesOlderThan(unsigned int seconds) override { _phrasesLearned.clearOlderThan(seconds); }

  [[nodiscard]] size_t credentialRefusalsInARow() const override { return _nCredentialRefusalsInARow; }

  [[nodiscard]] const LearningLibrary& phrasesLearned() const { return _phrasesLearned; }
  [[nodiscard]] size_t postsOutstanding() const { return _nPostsOutstanding; }

  // Reads one answer body of the operation `amz_target` into the areas and
  // phrases; false when the body is not JSON.
  bool processAnswerBody(const std::string& amz_target, const std::string& body);

  static bool _writeOutImgDataToFile(const std::string& data, const std::string& path);

  // What an error answer's JSON says: its "__type" (without a namespace)
  // and message, printable and bounded; empty where it says nothing.
  struct ServiceError {
    std::string type;
    std::string message;
  };
  [[nodiscard]] static ServiceError serviceErrorOf(const std::string& body);

 private:
  bool _startAmzPost(const std::string& requestBody, const std::string& amz_target);
  void _readResponse(const HttpsResponse& response, const std::string& amz_target);
  // Logs a failed request once while the same failure lasts; counts the
  // stills whose key pair was refused.
  void _noteFailure(const HttpsResponse& response, const std::string& amz_target);
  void _processDetectText(const Json::Value& document);
  void _processRecognizeCelebrities(const Json::Value& document);
  void _processDetectLabels(const Json::Value& document);
  [[nodiscard]] std::string _requestParameters() const;

  ImageRekognitionSettings _settings;
  finished_handler_type _userFinishedHandler;
  std::string _sNextJpgImage;
  std::string _sNextBase64ImageBuffer;
  boost::asio::io_context& _ios;
  size_t _nPostsOutstanding = 0;
  std::vector<BoundingBox> _textAvoidAreas;
  std::vector<BoundingBox> _faceAvoidAreas;
  LearningLibrary _phrasesLearned;
  std::vector<std::string> _failuresSaid;
  size_t _nCredentialRefusalsInARow = 0;
  bool _bStillRefusedCredentials = false;
  // One client per request in flight, dropped once it has answered.
  std::list<std::unique_ptr<HttpsClient>> _clients;
};
