/*
 * Checks status packets built by chained setters, the compact JSON they produce and the
 * length-prefixed frame that carries such text. Each setter returns the packet, so calls can be
 * strung together, and a later call replaces the member an earlier one wrote. The switch that
 * allows confidence values is static and starts off; the last test turns it on for good, so the
 * tests before it depend on running first.
 */
#include <gtest/gtest.h>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <functional>
#include <string>

#include "DroverPacket.h"
#include "DroverSocket.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

// The packet is made by a function rather than stored, so it is built inside the loop, after the
// switch has been checked and under the row's trace.
struct PacketCase {
  const char* name;
  std::function<DroverPacket::Ptr()> build;
  const char* json;  // compact text, keys in byte order
};

TEST(DroverPacketTest, SettersWriteTheirMembers) {
  // Passing true as a setter's second argument also copies the value to "Track". The shut-down
  // setter replaces the type as well as both statuses. With the switch off, avgConf writes
  // nothing, yet the start-up and shut-down setters still write a zero "AvgConf". The expected
  // texts are raw strings, so \n in them is a backslash and an n, as JSON escapes a line break.
  const PacketCase kCases[] = {
      {"bare status", [] { return DroverPacket::create(); }, R"({"type":"STATUS"})"},
      {"own type", [] { return DroverPacket::create("TIMESTAMP"); }, R"({"type":"TIMESTAMP"})"},
      {"start-up", [] { return DroverPacket::create("STARTUP")->setStartupPacket(); },
       R"({"AsrStatus":"Startup","AvgConf":0,"VoroStatus":"Startup","WPM":0,"type":"STARTUP"})"},
      {"shut-down over status", [] { return DroverPacket::create()->voroStatus("Captioning")->setShutdownPacket(); },
       R"({"AsrStatus":"Shutdown","AvgConf":0,"VoroStatus":"Shutdown","WPM":0,"type":"SHUTDOWN"})"},
      {"voro status tracked", [] { return DroverPacket::create()->voroStatus("Captioning", true); },
       R"({"Track":"Captioning","VoroStatus":"Captioning","type":"STATUS"})"},
      {"voro status untracked", [] { return DroverPacket::create()->voroStatus("Captioning", false); },
       R"({"VoroStatus":"Captioning","type":"STATUS"})"},
      {"error tracked", [] { return DroverPacket::create()->errorReason("no model", true); },
       R"({"ErrorReason":"no model","Track":"no model","type":"STATUS"})"},
      {"later setter replaces",
       [] { return DroverPacket::create()->asrStatus("Connecting...")->asrStatus("Connected"); },
       R"({"AsrStatus":"Connected","type":"STATUS"})"},
      {"model, session, track",
       [] { return DroverPacket::create()->modelID("m-7")->usingModel("general")->sessionID("s1")->track("model"); },
       R"({"ModelID":"m-7","Track":"model","UsingModel":"general","sessionID":"s1","type":"STATUS"})"},
      {"words per minute", [] { return DroverPacket::create()->wpm(152.5); }, R"({"WPM":152.5,"type":"STATUS"})"},
      {"confidence not allowed", [] { return DroverPacket::create()->avgConf(0.75); }, R"({"type":"STATUS"})"},
      {"quotes and controls escaped", [] { return DroverPacket::create()->errorReason("a \"b\"\n"); },
       R"({"ErrorReason":"a \"b\"\n","type":"STATUS"})"},
  };
  // The row on confidence holds only while the switch is off, so the test stops at once if it is
  // on.
  ASSERT_FALSE(DroverPacket::allowConfidence);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DroverSocket::compactJson(c.build()->data), c.json);
  }
}

// The JSON type decides the text: an integer zero prints as 0 and a real zero as 0.0.
TEST(DroverPacketTest, StartupCountsZeroAsIntegers) {
  auto p = DroverPacket::create("STARTUP")->setStartupPacket();
  EXPECT_EQ(p->data["WPM"].type(), Json::intValue);
  EXPECT_EQ(p->data["AvgConf"].type(), Json::intValue);
  auto w = DroverPacket::create()->wpm(0.0);
  EXPECT_EQ(w->data["WPM"].type(), Json::realValue);
  EXPECT_EQ(DroverSocket::compactJson(w->data), R"({"WPM":0.0,"type":"STATUS"})");
}

TEST(DroverPacketTest, TimestampsAccumulateByName) {
  auto p = DroverPacket::create("TIMESTAMP")->timestamp("connected_conn_server");
  // The two members are the type and the group of timestamps.
  EXPECT_EQ(p->data.size(), 2u);  // worth sending
  // Read out as a number before the next call, because stamping the same name again overwrites it.
  const double first = p->data["timestamps"]["connected_conn_server"].asDouble();
  p->timestamp("connected_relay_server")->timestamp("connected_conn_server");
  const Json::Value& stamps = p->data["timestamps"];
  ASSERT_EQ(stamps.size(), 2u);
  EXPECT_GE(stamps["connected_conn_server"].asDouble(), first);
  // Stamps are UTC now, to the millisecond.
  const double now = getUnixTime(boost::posix_time::microsec_clock::universal_time());
  // Five seconds leave room for a slow run but would expose a stamp taken in local time in a zone
  // hours away from UTC.
  EXPECT_NEAR(stamps["connected_relay_server"].asDouble(), now, 5.0);
  const double millis = stamps["connected_relay_server"].asDouble() * 1000.0;
  // At this size a double is exact to roughly 0.0001 ms, so the tolerance accepts rounding but not
  // a leftover microsecond part.
  EXPECT_NEAR(millis, std::round(millis), 1e-3);
}

TEST(DroverPacketTest, AnEmptyTimestampsMemberIsReplaced) {
  auto p = DroverPacket::create("TIMESTAMP");
  // A JSON string cannot hold named children, so the setter has to put an object in its place
  // before adding the stamp.
  p->data["timestamps"] = "";
  p->timestamp("first_asr_result");
  EXPECT_TRUE(p->data["timestamps"].isObject());
  EXPECT_TRUE(p->data["timestamps"].isMember("first_asr_result"));
}

// Digits past the millisecond are dropped, not rounded: 1.2349 gives 1.234 and 0.0009 gives 0.
// Times before 1970 come out negative.
TEST(DroverPacketTest, UnixTimeCutsToWholeMilliseconds) {
  const struct {
    const char* time;
    double seconds;
  } kCases[] = {
      {"1970-01-01 00:00:00", 0.0},      {"1970-01-01 00:00:01.2349", 1.234},
      {"1970-01-01 00:00:00.0009", 0.0}, {"2026-12-15 10:00:00.5", 1797328800.5},
      {"1969-12-31 23:59:59", -1.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.time);
    EXPECT_DOUBLE_EQ(getUnixTime(time_from_string(c.time)), c.seconds);
  }
}

// The payload length goes in front as two bytes, high byte first: 300 is 1 * 256 + 44, so 0x01 and
// 0x2C. The two bytes do not count themselves, and 65535 is the largest length they can hold.
TEST(DroverPacketTest, FrameLengthIsBigEndian) {
  const struct {
    size_t payload;
    int high, low;
  } kCases[] = {
      {0, 0x00, 0x00}, {99, 0x00, 0x63}, {255, 0x00, 0xFF}, {256, 0x01, 0x00}, {300, 0x01, 0x2C}, {65535, 0xFF, 0xFF},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.payload);
    const std::string payload(c.payload, 'x');
    const std::string frame = DroverSocket::buildFrame(payload);
    ASSERT_EQ(frame.size(), c.payload + 2);
    // Where char is signed, the byte 0xFF would compare as -1, so it is converted to unsigned
    // first.
    EXPECT_EQ(static_cast<uint8_t>(frame[0]), c.high);
    EXPECT_EQ(static_cast<uint8_t>(frame[1]), c.low);
    EXPECT_EQ(frame.substr(2), payload);
  }
  // A length the field cannot count gives no frame, never a wrapped one.
  EXPECT_TRUE(DroverSocket::buildFrame(std::string(65536, 'x')).empty());
}

// Last, since nothing sets the switch back.
TEST(DroverPacketTest, ConfidenceOnceAllowed) {
  // GoogleTest runs the tests of a suite in the order of definition unless told to shuffle, so
  // this change comes after the tests that need the switch off.
  DroverPacket::allowConfidence = true;
  EXPECT_EQ(DroverSocket::compactJson(DroverPacket::create()->avgConf(0.75)->data),
            R"({"AvgConf":0.75,"type":"STATUS"})");
  // The start-up zero does not depend on the switch: it is the same with confidence allowed.
  EXPECT_EQ(DroverSocket::compactJson(DroverPacket::create()->setStartupPacket()->data),
            R"({"AsrStatus":"Startup","AvgConf":0,"VoroStatus":"Startup","WPM":0,"type":"STARTUP"})");
}

}  // namespace
