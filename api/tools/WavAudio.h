#pragma once
// Reads a RIFF/WAVE file of 16-bit PCM for the command-line client and turns
// it into the mono 16-bit stream at the rate the audio encoder takes: the
// channels are mixed, the rate converted by linear interpolation. Reading
// never goes past the chunk sizes the file gives, nor past its end.

#include <cstdint>
#include <string>
#include <vector>

struct WavAudio {
  int sampleRate = 0;
  int channels = 0;
  // Interleaved samples as the file holds them.
  std::vector<int16_t> samples;
};

// False with the reason in *error for anything but a readable 16-bit PCM file.
[[nodiscard]] bool ReadWavFile(const std::string& path, WavAudio& out, std::string* error);

// The file's audio as mono at `rate` samples per second.
[[nodiscard]] std::vector<int16_t> MonoAtRate(const WavAudio& wav, int rate);
