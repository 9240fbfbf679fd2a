// The engines `--engine` names, each with the settings and environment
// variables it needs: what --help prints after the options, and the names an
// unknown engine value is answered with. Plain data; any thread.
#pragma once

#include <string>
#include <vector>

// One thing an engine needs or takes.
struct EngineNeed {
  enum class Kind {
    kSecret,    // an option of the INI file, or its environment variable
    kVariable,  // an environment variable only
    kOption,    // an option
  };
  Kind kind;
  const char* name;  // the option's or the variable's name
  const char* what;
};

struct EngineEntry {
  const char* engine;  // the value of --engine
  const char* service;
  std::vector<EngineNeed> needs;
};

// Every engine, in the order --help lists them.
[[nodiscard]] const std::vector<EngineEntry>& engineCatalogue();

// "watson, speechmatics, ...": the valid --engine values.
[[nodiscard]] std::string engineNameList();

// The text --help prints after the options: each engine with what it needs,
// then what the image and speech features need.
[[nodiscard]] std::string engineHelpText();

// An --engine value that names no engine, as the refusal shows it: at most
// 40 characters, anything but printable ASCII as '?'.
[[nodiscard]] std::string shownEngineValue(const std::string& value);
