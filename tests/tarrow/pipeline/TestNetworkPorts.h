// What the engine test programs change in the real start-up so that the
// program runs on a test's own network: the connection server's port, over
// plain TCP, and the local audio port, from the environment. Everything else
// stays the shipped program's.
//
//   TARROW_TEST_CS_PORT    plain TCP port of the connection server
//   TARROW_TEST_AUDIO_PORT local UDP base port of the audio programs
//   TARROW_TEST_RELEASES   file that receives a line per word as the
//                          read-speed limiter lets it out: the monotonic
//                          clock's seconds and the word
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "SingleCaptionTrackInitParams.h"
#include "TuloCaptionerConnection.h"
#include "WordList.h"

namespace tarrow_test_program {

inline std::string Env(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : fallback;
}

// Before each open of the connection.
inline void UseTestNetworkPorts(TuloCaptionerConnection& conn) {
  const int port = std::atoi(Env("TARROW_TEST_CS_PORT", "9736").c_str());
  VoroAPI::VoroConnectionInfo where(conn.GetConnectionInfo().GetIPAddress(), port);
  where.SetSSLMode(0);
  where.SetRemotePort(port);
  conn.SetConnectionInfo(where);
  conn.EnableAlternateServerUse(false);
  const std::string audioPort = Env("TARROW_TEST_AUDIO_PORT");
  if (!audioPort.empty()) conn.SetLocalAudioPort(0, std::atoi(audioPort.c_str()));
}

// Stamps the limiter's releases when the environment names a file.
inline void StampReleases(SingleCaptionTrackInitParams& params) {
  const std::string path = Env("TARROW_TEST_RELEASES");
  if (path.empty()) return;
  FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) return;
  params.onReadSpeedRelease = [out](const WordList& words, size_t) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const double now = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    for (const auto& w : words.getWordsConst()) std::fprintf(out, "%.6f %s\n", now, w->getWord().c_str());
    std::fflush(out);
  };
}

}  // namespace tarrow_test_program
