// Arbitrary bytes as a settings file: parsing never fails, and every stored
// value converts to text and to a number without trouble.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ConfigFile.h"

namespace {

struct ScratchFile {
  std::string path = "/tmp/fuzz_server_config_" + std::to_string(getpid()) + ".conf";
  ~ScratchFile() { unlink(path.c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ScratchFile scratch;
  const std::string& path = scratch.path;
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  ConfigFile config(path);
  // Look up the first line's text as a key in a few sections.
  std::string firstLine(reinterpret_cast<const char*>(data), size);
  firstLine = firstLine.substr(0, firstLine.find('\n'));
  for (const char* section : {"", "Ports", "Database"}) {
    if (const auto value = config.OptionalValue(section, ConfigFile::trim(firstLine))) {
      (void)static_cast<std::string>(*value);
      (void)static_cast<double>(*value);
    }
  }
  (void)config.Value("Ports", "tcp", 9736.0);
  return 0;
}
