/*
 * Reads a JSON settings file whole, and for vocabulary files also checks the shape and turns the
 * entries back into compact text. readVocabularyFile goes through readJsonFile, then checkEntries,
 * then compactJson, and stops at the first failure. Each failure leaves its reason in the caller's
 * error string and returns nothing, so a partly valid list is never handed on.
 */
#include "VocabularyFile.h"

#include <json/json.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

// The place of a bad value, in the file's own terms.
std::string shapeError(const std::string& place, const char* what) {
  return "has a bad value at " + place + ": expected " + what;
}

// Stops at the first bad entry and builds its place as it descends: a number as second item of the
// first entry's list is reported at additional_vocab[0].sounds_like[1]. An empty array passes, and
// so do members with other names, which stay in the text written later.
bool checkEntries(const Json::Value& entries, const std::string& place, std::string& error) {
  if (!entries.isArray()) {
    error = shapeError(place, "an array of {\"content\": ...} entries");
    return false;
  }
  for (Json::ArrayIndex i = 0; i < entries.size(); ++i) {
    const Json::Value& entry = entries[i];
    const std::string at = place + "[" + std::to_string(i) + "]";
    // Has to precede the lookups by name below, which JsonCpp allows only on an object or null.
    if (!entry.isObject()) {
      error = shapeError(at, "an object");
      return false;
    }
    if (!entry["content"].isString() || entry["content"].asString().empty()) {
      error = shapeError(at + ".content", "a non-empty string");
      return false;
    }
    // Absent is fine, but a null sounds_like is a member and fails the array test.
    if (!entry.isMember("sounds_like")) continue;
    const Json::Value& soundsLike = entry["sounds_like"];
    if (!soundsLike.isArray()) {
      error = shapeError(at + ".sounds_like", "an array of strings");
      return false;
    }
    for (Json::ArrayIndex j = 0; j < soundsLike.size(); ++j) {
      if (!soundsLike[j].isString()) {
        error = shapeError(at + ".sounds_like[" + std::to_string(j) + "]", "a string");
        return false;
      }
    }
  }
  return true;
}

std::string compactJson(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["commentStyle"] = "None";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, value);
}

}  // namespace

std::string oneLineJsonError(const std::string& errors) {
  std::string line;
  std::istringstream in(errors);
  std::string part;
  while (std::getline(in, part)) {
    const auto begin = part.find_first_not_of(" *");
    if (begin == std::string::npos) continue;
    if (!line.empty()) line += ": ";
    line += part.substr(begin);
  }
  // A parser's list marker after a caller's own words.
  for (auto at = line.find(": * "); at != std::string::npos; at = line.find(": * ", at)) line.erase(at + 2, 2);
  return line;
}

std::optional<Json::Value> readJsonFile(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot be read: " + std::string(std::strerror(errno));
    return std::nullopt;
  }
  std::ostringstream text;
  // An empty file leaves the text empty, and the parser then rejects it as invalid JSON.
  text << in.rdbuf();
  const std::string json = text.str();

  Json::CharReaderBuilder builder;
  // Without this the parser would stop after the first value and accept a file such as [] followed
  // by stray text.
  builder["failIfExtra"] = true;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string parseErrors;
  if (!reader->parse(json.data(), json.data() + json.size(), &root, &parseErrors)) {
    error = "is not valid JSON: " + oneLineJsonError(parseErrors);
    return std::nullopt;
  }
  return root;
}

std::optional<VocabularyFile> readVocabularyFile(const std::string& path, std::string& error) {
  const std::optional<Json::Value> file = readJsonFile(path, error);
  if (!file) return std::nullopt;
  const Json::Value& root = *file;

  VocabularyFile vocabulary;
  // The bare array is handled first because isMember below may only be asked of an object or null.
  if (root.isArray()) {
    if (!checkEntries(root, "the list", error)) return std::nullopt;
    vocabulary.bareArray = true;
    vocabulary.entries = compactJson(root);
    return vocabulary;
  }
  if (!root.isObject()) {
    error = "must hold an object with \"additional_vocab\" or an array of entries";
    return std::nullopt;
  }
  if (!root.isMember("additional_vocab")) {
    error = "has no \"additional_vocab\"";
    return std::nullopt;
  }
  if (!checkEntries(root["additional_vocab"], "additional_vocab", error)) return std::nullopt;
  vocabulary.entries = compactJson(root["additional_vocab"]);
  return vocabulary;
}
