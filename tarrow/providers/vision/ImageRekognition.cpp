#include "ImageRekognition.h"

#include <json/reader.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <iterator>
#include <utility>

#include "AwsCrypto.h"
#include "CombineBoxes.h"
#include "LogPrint.h"
#include "TarrowGlobals.h"

namespace {

constexpr const char* kDetectText = "RekognitionService.DetectText";
constexpr const char* kRecognizeCelebrities = "RekognitionService.RecognizeCelebrities";
constexpr const char* kDetectLabels = "RekognitionService.DetectLabels";
constexpr const char* kErrorImagePath = "aws_err.jpg";
// A text detection of a busy still runs to some hundred kilobytes.
constexpr size_t kMaxAnswerBytes = 4u << 20;
// Failures already logged since the last usable answer.
constexpr size_t kMaxFailuresRemembered = 8;

std::string EnvironmentOr(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

void default_image_finished_function(int) {}

bool ParseJsonWithComments(const std::string& body, Json::Value& document) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(body.data(), body.data() + body.size(), &document, &errors);
}

double Area(const BoundingBox& box) { return box.height * box.width; }

// A service's text for a log line: printable ASCII only, at most `limit`
// bytes.
std::string Printable(const std::string& text, size_t limit) {
  std::string out;
  for (const char c : text) {
    if (out.size() >= limit) {
      out += "...";
      break;
    }
    const auto u = static_cast<unsigned char>(c);
    out += (u >= 0x20 && u < 0x7f) ? c : '?';
  }
  return out;
}

// The refusals that only another key pair (or a corrected clock) mends.
bool RefusesCredentials(unsigned status, const std::string& type) {
  static const char* const kTypes[] = {"AccessDeniedException",       "UnrecognizedClientException",
                                       "InvalidSignatureException",   "IncompleteSignatureException",
                                       "MissingAuthenticationTokenException", "InvalidClientTokenId",
                                       "ExpiredTokenException",       "SignatureDoesNotMatch"};
  if (status == 401 || status == 403) return true;
  for (const char* known : kTypes) {
    if (type == known) return true;
  }
  return false;
}

// The operation's name without the service's prefix.
std::string OperationOf(const std::string& amz_target) {
  const auto dot = amz_target.rfind('.');
  return dot == std::string::npos ? amz_target : amz_target.substr(dot + 1);
}

}  // namespace

ImageRekognitionSettings imageRekognitionSettingsFromProcess() {
  ImageRekognitionSettings settings;
  settings.sHost = EnvironmentOr("TULO_AMAZON_REKOGNITION_HOST", "");
  settings.sRegion = EnvironmentOr("TULO_AMAZON_REKOGNITION_REGION", AwsSigV4::kDefaultRegion);
  settings.credentials.sAccessKeyID = TULO_AMAZON_REKOGNITION_ACCESS_KEY_ID;
  settings.credentials.sSecretKey = TULO_AMAZON_REKOGNITION_SECRET_ACCESS_KEY;
  settings.credentials.sSessionToken = TULO_AMAZON_REKOGNITION_SESSION_TOKEN;
  return settings;
}

ImageRekognition::ImageRekognition(boost::asio::io_context& ios)
    : ImageRekognition(ios, imageRekognitionSettingsFromProcess()) {}

ImageRekognition::ImageRekognition(boost::asio::io_context& ios, ImageRekognitionSettings settings)
    : _settings(std::move(settings)),
      _userFinishedHandler(&default_image_finished_function),
      _ios(ios),
      _phrasesLearned(_settings.utcClock) {}

ImageRekognition::~ImageRekognition() = default;

void ImageRekognition::set_image_finished_function(finished_handler_type handler) {
  _userFinishedHandler = handler ? std::move(handler) : finished_handler_type(&default_image_finished_function);
}

bool ImageRekognition::loadImage(const char* data, size_t length) {
  if (_nPostsOutstanding > 0) {
    std::printf("Warning: there are Rekognition posts outstanding with previously loaded image data\n");
    return false;
  }
  _sNextJpgImage.assign(data, length);
  _sNextBase64ImageBuffer = openssl_b64_encode(data, length);
  _bStillRefusedCredentials = false;
  return true;
}

std::string ImageRekognition::_requestParameters() const {
  // Base64 needs no JSON escaping.
  return "{\"Image\": {\"Bytes\": \"" + _sNextBase64ImageBuffer + "\"}}";
}

bool ImageRekognition::requestDetectText() { return _startAmzPost(_requestParameters(), kDetectText); }

bool ImageRekognition::requestRecognizeCelebrities() {
  return _startAmzPost(_requestParameters(), kRecognizeCelebrities);
}

bool ImageRekognition::requestDetectLabels() { return _startAmzPost(_requestParameters(), kDetectLabels); }

bool ImageRekognition::isWaitingForResponse() const {
  if (_nPostsOutstanding == 0) return false;
  std::printf("DEBUG: have %lu AMZ posts outstanding\n", static_cast<unsigned long>(_nPostsOutstanding));
  return true;
}

bool ImageRekognition::_startAmzPost(const std::string& requestBody, const std::string& amz_target) {
  ++_nPostsOutstanding;
  const AwsSigV4::SignedPost signedPost =
      AwsSigV4::signJsonPost(_settings.credentials, _settings.sRegion, _settings.sHost,
                             AwsSigV4::kRekognitionService, amz_target, requestBody, std::time(nullptr));
  HttpsRequest request;
  request.method = "POST";
  request.url = signedPost.endpoint;
  request.version = 10;
  request.headers = {{"Accept", "*/*"},
                     {"Content-Type", signedPost.contentType},
                     {"X-Amz-Date", signedPost.amz_time},
                     {"X-Amz-Target", signedPost.target},
                     {"Authorization", signedPost.authorization},
                     {"Connection", "close"}};
  if (!signedPost.securityToken.empty()) request.headers.push_back({"X-Amz-Security-Token", signedPost.securityToken});
  request.body = requestBody;

  HttpsClient::Options options;
  options.timeout = _settings.timeout;
  options.nMaxBodyBytes = kMaxAnswerBytes;
  options.sTrustedCAFile = _settings.sTrustedCAFile;
  options.deadline = _settings.deadline;
  _clients.push_back(std::make_unique<HttpsClient>(_ios, std::move(options)));
  auto client = std::prev(_clients.end());
  // The client is dropped inside its own handler, which it has let go of by
  // then; the handler never runs once this object is gone.
  const bool started = (*client)->start(std::move(request), [this, client, amz_target](const HttpsResponse& response) {
    std::unique_ptr<HttpsClient> done = std::move(*client);
    _clients.erase(client);
    _readResponse(response, amz_target);
  });
  (void)started;  // a fresh client is never busy
  return true;
}

void ImageRekognition::_readResponse(const HttpsResponse& response, const std::string& amz_target) {
  if (_nPostsOutstanding > 0) {
    --_nPostsOutstanding;
  } else {
    std::printf("weird thing - no post known to be outstanding\n");
  }
  if (!response.answered() || response.status != 200) {
    _noteFailure(response, amz_target);
    std::fprintf(stderr, "Unable to open Rekognition URL: %s\n", response.describe().c_str());
    std::fprintf(stderr, "Writing out image data posted for examination\n");
    if (!_writeOutImgDataToFile(_sNextJpgImage, kErrorImagePath)) {
      std::fprintf(stderr, "Could not write %s\n", kErrorImagePath);
    }
    _userFinishedHandler(-1);
    return;
  }
  if (!processAnswerBody(amz_target, response.body)) {
    _userFinishedHandler(-1);
    return;
  }
  _nCredentialRefusalsInARow = 0;
  if (!_failuresSaid.empty()) {
    VoroAPI::log->printToLog("Tulo Vision: the image service answers again\n");
    _failuresSaid.clear();
  }
  if (_nPostsOutstanding == 0) _userFinishedHandler(0);
}

ImageRekognition::ServiceError ImageRekognition::serviceErrorOf(const std::string& body) {
  ServiceError error;
  Json::Value document;
  if (!ParseJsonWithComments(body, document) || !document.isObject()) return error;
  const Json::Value& type = document["__type"];
  if (type.isString()) {
    // "namespace#Type" in some answers.
    std::string text = type.asString();
    const auto hash = text.rfind('#');
    if (hash != std::string::npos) text.erase(0, hash + 1);
    error.type = Printable(text, 80);
  }
  for (const char* key : {"message", "Message"}) {
    if (document[key].isString()) {
      error.message = Printable(document[key].asString(), 200);
      break;
    }
  }
  return error;
}

void ImageRekognition::_noteFailure(const HttpsResponse& response, const std::string& amz_target) {
  std::string line;
  if (!response.answered()) {
    line = "Tulo Vision: " + OperationOf(amz_target) + " failed: " + response.describe();
  } else {
    const ServiceError error = serviceErrorOf(response.body);
    line = "Tulo Vision: the image service refused " + OperationOf(amz_target) + " (HTTP " +
           std::to_string(response.status) + "): " + (error.type.empty() ? "no error type" : error.type) +
           (error.message.empty() ? "" : ": " + error.message);
    if (RefusesCredentials(response.status, error.type) && !_bStillRefusedCredentials) {
      _bStillRefusedCredentials = true;
      ++_nCredentialRefusalsInARow;
    }
  }
  // Said once while it lasts: a still comes every few seconds.
  for (const std::string& said : _failuresSaid) {
    if (said == line) return;
  }
  if (_failuresSaid.size() == kMaxFailuresRemembered) _failuresSaid.erase(_failuresSaid.begin());
  _failuresSaid.push_back(line);
  VoroAPI::log->printToLog("%s\n", line.c_str());
}

bool ImageRekognition::processAnswerBody(const std::string& amz_target, const std::string& body) {
  Json::Value document;
  if (!ParseJsonWithComments(body, document)) {
    std::printf("Response not a JSON: %s\n", body.c_str());
    return false;
  }
  if (amz_target == kDetectText) {
    _processDetectText(document);
  } else if (amz_target == kRecognizeCelebrities) {
    _processRecognizeCelebrities(document);
  } else if (amz_target == kDetectLabels) {
    _processDetectLabels(document);
  } else {
    std::printf("I got this Rekognition response:\n%s\n\n\n", body.c_str());
  }
  return true;
}

void ImageRekognition::_processDetectText(const Json::Value& document) {
  std::vector<BoundingBox> boxes;
  try {
    for (const Json::Value& detection : document["TextDetections"]) {
      if (detection["Type"].asString() != "LINE") continue;
      const std::string text = detection["DetectedText"].asString();
      const double confidence = detection["Confidence"].asDouble();
      BoundingBox box(detection["Geometry"]["BoundingBox"]);
      box.text = text;
      boxes.push_back(box);
      std::printf("Phrase '%s' in box %s with confidence %f\n", text.c_str(), box.displayStr().c_str(), confidence);
      if (confidence > kLearnTextConfidence) _phrasesLearned.addPhrase(text);
    }
  } catch (const std::exception& e) {
    std::printf("Error reading text detect json: %s\n", e.what());
  }
  _textAvoidAreas = combineBoxes(boxes, kMergeTolerance);
}

void ImageRekognition::_processRecognizeCelebrities(const Json::Value& document) {
  _faceAvoidAreas.clear();
  try {
    for (const Json::Value& celebrity : document["CelebrityFaces"]) {
      const std::string name = celebrity["Name"].asString();
      const double confidence = celebrity["MatchConfidence"].asDouble();
      BoundingBox box(celebrity["Face"]["BoundingBox"]);
      box.text = name;
      _faceAvoidAreas.push_back(box);
      std::printf("I found %s in box %s (%f confidence)\n", name.c_str(), box.displayStr().c_str(), confidence);
      if (confidence > kLearnCelebrityConfidence) _phrasesLearned.addPhrase(name);
    }
    for (const Json::Value& face : document["UnrecognizedFaces"]) {
      _faceAvoidAreas.emplace_back(face["BoundingBox"]);
    }
  } catch (const std::exception& e) {
    std::printf("Error reading celebrity detect json: %s\n", e.what());
  }
}

void ImageRekognition::_processDetectLabels(const Json::Value& document) {
  try {
    for (const Json::Value& label : document["Labels"]) {
      for (const Json::Value& instance : label["Instances"]) {
        const BoundingBox box(instance["BoundingBox"]);
        std::printf("I found %s in box %s\n", label["Name"].asString().c_str(), box.displayStr().c_str());
      }
    }
  } catch (const std::exception& e) {
    std::printf("Error reading label detect json: %s\n", e.what());
  }
}

std::vector<BoundingBox> ImageRekognition::getCaptionAvoidAreas() {
  std::vector<BoundingBox> result;
  size_t nSmallText = 0;
  for (const BoundingBox& box : _textAvoidAreas) {
    if (Area(box) >= kMinTextArea) {
      result.push_back(box);
    } else {
      ++nSmallText;
    }
  }
  const size_t nText = result.size();
  size_t nSmallFaces = 0;
  for (const BoundingBox& face : _faceAvoidAreas) {
    if (Area(face) < kMinFaceArea) {
      ++nSmallFaces;
      continue;
    }
    // Only the copy shrinks, so asking again gives the same areas.
    BoundingBox shrunk = face;
    shrunk.top += face.height * 0.25;
    shrunk.height *= faceScale;
    shrunk.left += face.width * 0.25;
    shrunk.width *= faceScale;
    result.push_back(shrunk);
  }
  std::printf("combining %lu text avoid areas and %lu face avoid areas (%lu small faces and %lu small text boxes ignored)\n",
              static_cast<unsigned long>(nText), static_cast<unsigned long>(result.size() - nText),
              static_cast<unsigned long>(nSmallFaces), static_cast<unsigned long>(nSmallText));
  return result;
}

bool ImageRekognition::_writeOutImgDataToFile(const std::string& data, const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  return !out.fail();
}
