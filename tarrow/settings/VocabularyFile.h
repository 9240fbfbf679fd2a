#pragma once
// The additional-vocabulary file of the Speechmatics and Microsoft
// recognisers: either {"additional_vocab": [entries]} or the bare array of
// entries, where each entry is {"content": "phrase"} with an optional
// "sounds_like" list of strings. Read once at start-up; a file that cannot
// be read, is no JSON or has another shape gives an error naming the file and
// the place, and no vocabulary at all.

#include <json/value.h>

#include <optional>
#include <string>

struct VocabularyFile {
  // The entries as compact JSON text (an array), as the recogniser sends it.
  std::string entries;
  // The file is the bare array.
  bool bareArray = false;
};

// The file read and checked; on failure nothing, with `error` saying what is
// wrong and where, worded to follow the file's name ("is not valid JSON:
// ...", "has a bad value at additional_vocab[2].content: ..."; one line, no
// "\n").
[[nodiscard]] std::optional<VocabularyFile> readVocabularyFile(const std::string& path, std::string& error);

// A settings file read whole and parsed as one JSON value with nothing after
// it; on failure nothing, with `error` worded to follow the file's name
// ("cannot be read: ...", "is not valid JSON: ...").
[[nodiscard]] std::optional<Json::Value> readJsonFile(const std::string& path, std::string& error);

// A JSON parser's error text on one line.
[[nodiscard]] std::string oneLineJsonError(const std::string& errors);
