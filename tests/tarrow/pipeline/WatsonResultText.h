#pragma once
// A result of the Watson speech service as it sends one, for the tests that
// play the service in the whole network: each word with its start and end
// in the stream, in seconds.

#include <json/json.h>

#include <string>
#include <tuple>
#include <vector>

namespace speech_test {

using TimedWords = std::vector<std::tuple<std::string, double, double>>;

inline std::string WatsonResultText(const TimedWords& words, bool bFinal = true) {
  Json::Value alt;
  std::string transcript;
  alt["timestamps"] = Json::Value(Json::arrayValue);
  for (const auto& [word, start, end] : words) {
    Json::Value t(Json::arrayValue);
    t.append(word);
    t.append(start);
    t.append(end);
    alt["timestamps"].append(t);
    transcript += word + " ";
  }
  alt["transcript"] = transcript;
  alt["confidence"] = 0.95;
  Json::Value r;
  r["final"] = bFinal;
  r["alternatives"].append(alt);
  Json::Value m;
  m["results"].append(r);
  m["result_index"] = 0;
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return Json::writeString(w, m);
}

}  // namespace speech_test
