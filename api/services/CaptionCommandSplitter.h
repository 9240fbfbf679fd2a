#pragma once
// Cuts caption command bytes that are too long for one message into pieces
// that each fit one. Cuts fall between CEA-608 byte pairs and never inside an
// encoder command line (Ctrl-A up to its CR), so the encoder sees the same
// bytes in the same order as if they had come in one message. Pure function;
// any thread.

#include <cstddef>
#include <string>
#include <vector>

namespace VoroAPI {

// maxPerMessage must be at least 2. An empty input gives no pieces. A
// command line longer than a message is the one thing that is cut inside,
// and then at an even offset from its start.
[[nodiscard]] std::vector<std::string> SplitCaptionCommand(const char* data, size_t len, size_t maxPerMessage);

}  // namespace VoroAPI
