#pragma once
// The names under which providers appear in log lines and in messages a
// user sees, in place of the services' own names.

#include <string>

extern const std::string AAI_OBF;  // AssemblyAI recogniser
extern const std::string AMZ_OBF;  // Amazon Transcribe recogniser
extern const std::string MS_OBF;   // Microsoft recogniser
extern const std::string SM_OBF;   // Speechmatics recognisers, hosted and on-premises
extern const std::string WAT_OBF;  // Watson recogniser

// A code word as an operator's message shows it, with the service it
// stands for: "Sushi (Speechmatics)". Other text comes back as it is.
[[nodiscard]] std::string withServiceName(const std::string& codeWord);

// The code word an engine's recogniser writes its log lines under ("Sushi"
// for "speechmatics"), empty for an engine that has none.
[[nodiscard]] std::string codeWordOfEngine(const std::string& engine);
