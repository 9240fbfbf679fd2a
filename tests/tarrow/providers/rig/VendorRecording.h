#pragma once
// What a vendor's own SDK sent to a loopback peer, kept as a fixture
// (tests/fixtures/vendor-sdk/<vendor>/recording.json, made by its record.js),
// for the recognisers' tests to hold their own requests and frames against.

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <fstream>
#include <sstream>
#include <string>

namespace asr_test {

// JSON text as a value; null, and a failure of the test, when it does not
// parse.
inline Json::Value ParseJson(const std::string& text) {
  Json::Value root;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &root, &errors)) << errors << text;
  return root;
}

// The recording at `path`; null, and a failure of the test, when it cannot
// be read or parsed.
inline Json::Value ReadRecording(const std::string& path) {
  std::ifstream file(path);
  if (!file) {
    ADD_FAILURE() << "cannot read " << path;
    return Json::Value();
  }
  std::stringstream text;
  text << file.rdbuf();
  return ParseJson(text.str());
}

}  // namespace asr_test
