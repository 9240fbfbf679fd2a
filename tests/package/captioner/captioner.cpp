// A captioner written the way a program outside this tree would, against an
// installed libvorocpp: logs in over plain TCP, joins an access code, takes
// caption control, sends each remaining argument as one pop-on caption and
// ends caption control. Exit status 0 when every caption went out to an
// encoder that was on line.
//
//   captioner HOST PORT COMPANY USER PASSWORD_FILE KEY_DIR CODE AUDIO_PORT TEXT...
//
// Built with its own include/ on the path:
//   c++ -std=c++17 captioner.cpp $(pkg-config --cflags --libs libvorocpp) -Iinclude
#include <voro/LogPrint.h>
#include <voro/PopOnCaptionEncoder.h>
#include <voro/VoroCaptionerConnection.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "LogPrint.h"  // the captioner's own, from its include/

namespace {

// Remembers the outcome of each request; -1 until one came.
class Listener : public VoroAPI::VoroCaptionerEventListener {
 public:
  int connected = -1;
  int joined = -1;
  int control = -1;
  void OnConnectionSuccess(VoroAPI::VoroResponse) override { connected = 1; }
  void OnConnectionError(VoroAPI::VoroResponse r) override {
    connected = 0;
    std::printf("connection-error %s\n", r._pie ? r.GetException().what() : "");
  }
  void OnAccessCodeResponse(VoroAPI::VoroResponse r) override { joined = r.bSuccess() ? 1 : 0; }
  void OnCaptionControlChange(VoroAPI::VoroResponse r) override { control = r.bSuccess() ? 1 : 0; }
};

// The library's log lines, through a sink of ours that marks them.
class LibraryLog : public VoroAPI::LogPrint {
 public:
  void printToLog_str(const std::string& sMsg) override { std::printf("library: %s", sMsg.c_str()); }
};

// Runs the connection's I/O context until the outcome is known (or 30 s).
bool RunUntil(boost::asio::io_context& ios, const std::function<int()>& outcome) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (outcome() < 0 && std::chrono::steady_clock::now() < until) {
    if (ios.stopped()) ios.restart();
    ios.run_for(std::chrono::milliseconds(20));
  }
  return outcome() == 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 10) {
    std::fprintf(stderr, "usage: %s HOST PORT COMPANY USER PASSWORD_FILE KEY_DIR CODE AUDIO_PORT TEXT...\n", argv[0]);
    return 2;
  }
  std::string password;
  std::ifstream(argv[5]) >> password;

  LibraryLog libraryLog;
  VoroAPI::SetVoroAPILogPrinter(&libraryLog);
  Listener listener;
  VoroAPI::VoroCaptionerConnection conn(argv[6]);
  // Settings straight from temporaries.
  conn.SetLoginInfo(VoroAPI::VoroLoginInfo(argv[3], argv[4], password));
  VoroAPI::VoroConnectionInfo server(argv[1], std::atoi(argv[2]));
  server.SetSSLMode(0);
  conn.SetConnectionInfo(server);
  conn.EnableAlternateServerUse(false);
  for (unsigned i = 0; i < VoroAPI::VoroConnection::kNumAudioPrograms; ++i) {
    conn.SetLocalAudioPort(i, std::atoi(argv[8]) + 2 * static_cast<int>(i));
  }
  conn.SetVoroCaptionerEventListener(&listener);
  boost::asio::io_context& ios = conn.GetBoostIOService();

  int status = 1;
  conn.SetAutoAsyncLooping(true);
  conn.Open(false);
  if (!RunUntil(ios, [&] { return listener.connected; })) {
    captioner::LogPrint("not logged in");
  } else {
    conn.ChangeAccessCode(argv[7]);
    if (!RunUntil(ios, [&] { return listener.joined; })) {
      captioner::LogPrint("could not join ", argv[7]);
    } else if (conn.StartCaptionControl() != 0 || !RunUntil(ios, [&] { return listener.control; })) {
      captioner::LogPrint("caption control refused");
    } else {
      const PopOnCaptionEncoder encoder(1);
      status = 0;
      for (int a = 9; a < argc; ++a) {
        for (const std::string& caption : encoder.EncodeLine(argv[a])) {
          const std::string block = "\x01" "3\r" + caption + "\x03";
          conn.SendCaptionCommands(block.data(), static_cast<int>(block.size()));
          if (!conn.IsConnectedToEnc()) status = 1;
          captioner::LogPrint("sent ", argv[a]);
        }
        // Lets the caption leave before the next one or the end.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (std::chrono::steady_clock::now() < until) ios.run_for(std::chrono::milliseconds(20));
      }
      (void)conn.EndCaptionControl();
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
      while (std::chrono::steady_clock::now() < until) ios.run_for(std::chrono::milliseconds(20));
    }
  }
  conn.SetVoroCaptionerEventListener(nullptr);
  conn.Close();
  VoroAPI::SetVoroAPILogPrinter(&VoroAPI::defaultPrinter);
  std::fflush(stdout);
  return status;
}
