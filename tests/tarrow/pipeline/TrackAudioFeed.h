#pragma once
// Program audio for a track the way the library delivers it: Opus frames
// made by the library's encoder, sent as DES-protected RTP over loopback to
// the channel's audio program, whose playout a hand-ticked timer drives. One
// tick plays one 20 ms frame.

#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cmath>
#include <memory>
#include <string>

#include "PlayoutTestSupport.h"
#include "RTPConnection.h"
#include "RtpSocketTestSupport.h"
#include "VoroOpusCodecV1.h"

namespace track_test {

// A 440 Hz tone at amplitude 6000, 20 ms a frame, Opus-encoded by the
// library's encoder as one continuous stream.
class ToneEncoder {
 public:
  std::string next() {
    std::string pcm(640, '\0');
    for (int i = 0; i < 320; ++i, ++_nSample) {
      const auto v = static_cast<short>(6000 * std::sin(2 * 3.14159265 * 440 * _nSample / 16000.0));
      pcm[2 * i] = static_cast<char>(v & 0xff);
      pcm[2 * i + 1] = static_cast<char>((v >> 8) & 0xff);
    }
    // The first four bytes carry the sender id, as the library sends it.
    char out[204] = {77, 0, 0, 0};
    int len = 0;
    EXPECT_TRUE(_coder.EncodePacket(pcm.data(), 640, out, &len));
    return std::string(out, static_cast<size_t>(len));
  }

 private:
  VoroAPI::VoroOpusCodecV1 _coder;
  long _nSample = 0;
};

class AudioFeed {
 public:
  // Takes over the program's timer and starts its playout.
  void start(VoroAPI::RTPConnection& program) {
    auto timer = std::make_unique<media_test::FakeTimer>();
    _timer = timer.get();
    program.SetAudioTimer(std::move(timer));
    program.SetDESKey(media_test::TestDesSchedule());
    program.SetNetMsgID(55);
    ASSERT_TRUE(program.StartAudioPlayout());
    _timer->Tick();  // the first tick opens the socket
    ASSERT_GT(program.GetRTPFileDescriptor(), 0);
    ASSERT_GT(media_test::OpenOnLoopback(_tx), 0);
    _tx.setDesKey(media_test::TestDesSchedule());
    _tx.setSSRC(77);
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    getsockname(program.GetRTPFileDescriptor(), reinterpret_cast<sockaddr*>(&local), &len);
    ASSERT_EQ(_tx.addDestination(boost::asio::ip::address_v4::loopback(), ntohs(local.sin_port)), 0);
    // Three packets wait out the socket's probation; the fourth tick with a
    // packet ends the start-up and plays.
    send();
    send();
    send();
    _timer->Tick();
    for (int i = 0; i < 3; ++i) step();
  }

  // One packet, then one tick.
  void step() {
    send();
    _timer->Tick();
  }
  // One tick with no packet: the stream has paused.
  void tick() { _timer->Tick(); }
  [[nodiscard]] uint32_t packetsSent() const { return _nSent; }

 private:
  void send() {
    const std::string frame = _tone.next();
    _tx.jamTxSequence(_nSeq++, 0);
    ASSERT_EQ(_tx.sendPacket(frame.data(), frame.size()), 0);
    ++_nSent;
  }

  ToneEncoder _tone;
  media_test::FakeTimer* _timer = nullptr;
  VoroRtpSocket _tx;
  uint16_t _nSeq = 1000;
  uint32_t _nSent = 0;
};

}  // namespace track_test
