#pragma once
// One status packet for the local supervisor: a JSON object that callers
// build in one expression and send,
//   DroverPacket::create()->voroStatus("Captioning")->send();
// Each packet is owned by whoever holds its shared pointers; building one is
// safe on any thread, and sending goes through DroverSocket, which serialises
// the writes.

#include <json/value.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <memory>
#include <string>

class DroverPacket : public std::enable_shared_from_this<DroverPacket> {
 public:
  using Ptr = std::shared_ptr<DroverPacket>;

  [[nodiscard]] static Ptr create();
  [[nodiscard]] static Ptr create(const std::string& type);

  // Setters need a packet owned by a shared pointer: use create().
  DroverPacket();
  explicit DroverPacket(const std::string& type);

  // Each setter replaces its member and returns this packet, so calls chain.
  Ptr wpm(double wpm);
  Ptr avgConf(double avgConf);  // written only while allowConfidence is set
  Ptr voroStatus(const std::string& voroStatus, bool trackError = false);
  Ptr asrStatus(const std::string& asrStatus);
  Ptr errorReason(const std::string& errorReason, bool trackError = false);
  Ptr track(const std::string& info);
  Ptr modelID(const std::string& modelID);
  Ptr usingModel(const std::string& usingModel);
  Ptr sessionID(const std::string& sessionID);
  Ptr timestamp(const std::string& event_name);  // UTC now, to the millisecond
  Ptr setStartupPacket();
  Ptr setShutdownPacket();

  // Sends the packet unless it holds nothing but its type.
  void send();

  Json::Value data;

  // Set once by recognisers whose results carry confidences, before
  // recognition starts; never cleared.
  static std::atomic<bool> allowConfidence;

  static const std::string _sWpmKey;
  static const std::string _sAvgConfKey;
  static const std::string _sVoroKey;
  static const std::string _sAsrKey;
  static const std::string _sErrorReason;
  static const std::string _sTrack;
  static const std::string _sUsingModel;
  static const std::string _sModelID;
  static const std::string _sSessionID;

 private:
  Ptr setStartOrEnd(const char* type, const char* status);
};

// Seconds since 1970-01-01 00:00:00, cut to whole milliseconds.
[[nodiscard]] double getUnixTime(const boost::posix_time::ptime& t);
