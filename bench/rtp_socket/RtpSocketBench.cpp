// Packets protected and sent, and received, verified and popped, per second
// on one thread, for the DES and the AES-GCM form, beside the AES-256-GCM
// rate of `openssl speed` for the same payload size (the ratio column).
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "RtpSocketTestSupport.h"
#include "VoroRtpSocket.h"

namespace {

using namespace media_test;

constexpr size_t kFrameBytes = 160;  // a 20 ms Opus frame at a high rate
double gOpensslPacketsPerSecond = 0;

double OpensslGcmRate() {
  const std::string command =
      "openssl speed -evp aes-256-gcm -bytes " + std::to_string(kFrameBytes) + " -seconds 1 -mr 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return 0;
  char line[512];
  double bytesPerSecond = 0;
  while (std::fgets(line, sizeof(line), pipe.get())) {
    // "+F:<n>:<name>:<bytes per second>"
    if (std::strncmp(line, "+F:", 3) == 0) {
      const char* last = std::strrchr(line, ':');
      if (last) bytesPerSecond = std::atof(last + 1);
    }
  }
  return bytesPerSecond / kFrameBytes;
}

void AddOpensslColumns(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
  if (gOpensslPacketsPerSecond <= 0) return;
  state.counters["openssl_per_s"] = gOpensslPacketsPerSecond;
  state.counters["ratio"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / gOpensslPacketsPerSecond,
                         benchmark::Counter::kIsRate);
}

VoroRtpSocketEncryptionMode ModeOf(const benchmark::State& state) {
  return state.range(0) == 0 ? EM_DES : EM_SRTP_AES_GCM;
}

void BM_ProtectAndSend(benchmark::State& state) {
  VoroRtpSocket tx, sink;
  const int port = OpenOnLoopback(sink);
  (void)OpenOnLoopback(tx);
  tx.setDesKey(TestDesSchedule());
  (void)tx.setAesMasterKey(kMasterHex);
  tx.setEncryptionMode(ModeOf(state));
  (void)tx.addDestination(boost::asio::ip::address_v4::loopback(), port);
  const std::string buffer = WithSenderId(7, std::string(kFrameBytes, 'f'));
  for (auto _ : state) {
    // The sink is never read: once full, loopback drops what it is sent.
    if (tx.sendPacket(buffer.data(), buffer.size()) != 0) state.SkipWithError("send refused");
  }
  AddOpensslColumns(state);
}
BENCHMARK(BM_ProtectAndSend)->Arg(0)->Arg(1)->ArgName("aes");

// One full cycle of sequence numbers, made ahead and fed to the receive
// path as datagrams, each popped from the store as the playout would.
void BM_ReceiveVerifyAndPop(benchmark::State& state) {
  VoroRtpSocket tx, catcher, rx;
  const int port = OpenOnLoopback(catcher);
  (void)OpenOnLoopback(tx);
  for (VoroRtpSocket* s : {&tx, &rx}) {
    s->setDesKey(TestDesSchedule());
    (void)s->setAesMasterKey(kMasterHex);
  }
  tx.setEncryptionMode(ModeOf(state));
  tx.jamTxSequence(0, 0);
  (void)tx.addDestination(boost::asio::ip::address_v4::loopback(), port);
  std::vector<std::string> datagrams;
  const std::string buffer = WithSenderId(7, std::string(kFrameBytes, 'f'));
  for (size_t i = 0; i < 65536; ++i) {
    (void)tx.sendPacket(buffer.data(), buffer.size());
    char d[2048];
    const ssize_t n = recv(catcher.getRawSocket(), d, sizeof(d), 0);
    datagrams.emplace_back(d, static_cast<size_t>(n));
  }
  rx.init_rx_sequence(0);
  size_t next = 0, invalid = 0, popped = 0;
  for (auto _ : state) {
    const std::string& d = datagrams[next];
    next = (next + 1) % datagrams.size();
    rx.handleReceivedPacket(reinterpret_cast<const uint8_t*>(d.data()), d.size(), invalid);
    popped += rx.pktPop() != nullptr;
  }
  if (invalid > 0 || popped + 2 < static_cast<size_t>(state.iterations())) state.SkipWithError("packets refused");
  AddOpensslColumns(state);
}
BENCHMARK(BM_ReceiveVerifyAndPop)->Arg(0)->Arg(1)->ArgName("aes");

}  // namespace

int main(int argc, char** argv) {
  gOpensslPacketsPerSecond = OpensslGcmRate();
  std::printf("openssl speed -evp aes-256-gcm, %zu-byte blocks: %.0f per second\n", kFrameBytes,
              gOpensslPacketsPerSecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
