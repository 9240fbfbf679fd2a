/*
 * Builds a JSON object member by member and hands it to DroverSocket. Each setter returns
 * shared_from_this(), which throws std::bad_weak_ptr when no shared pointer owns the packet. The
 * constructors put in the type, so a new packet has one member, and send relies on that count to
 * tell a bare packet from one with content. Nothing here locks data, so one packet must not be
 * changed from two threads at once.
 */
#include "DroverPacket.h"

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "DroverSocket.h"

std::atomic<bool> DroverPacket::allowConfidence{false};

const std::string DroverPacket::_sWpmKey = "WPM";
const std::string DroverPacket::_sAvgConfKey = "AvgConf";
const std::string DroverPacket::_sVoroKey = "VoroStatus";
const std::string DroverPacket::_sAsrKey = "AsrStatus";
const std::string DroverPacket::_sErrorReason = "ErrorReason";
const std::string DroverPacket::_sTrack = "Track";
const std::string DroverPacket::_sUsingModel = "UsingModel";
const std::string DroverPacket::_sModelID = "ModelID";
const std::string DroverPacket::_sSessionID = "sessionID";

DroverPacket::Ptr DroverPacket::create() { return std::make_shared<DroverPacket>(); }

DroverPacket::Ptr DroverPacket::create(const std::string& type) { return std::make_shared<DroverPacket>(type); }

DroverPacket::DroverPacket() : DroverPacket("STATUS") {}

DroverPacket::DroverPacket(const std::string& type) : data(Json::objectValue) { data["type"] = type; }

DroverPacket::Ptr DroverPacket::wpm(double wpm) {
  data[_sWpmKey] = wpm;
  return shared_from_this();
}

DroverPacket::Ptr DroverPacket::avgConf(double avgConf) {
  // While the flag is off the call leaves data untouched, so a packet given only this setter still
  // counts as bare in send.
  if (allowConfidence.load(std::memory_order_relaxed)) data[_sAvgConfKey] = avgConf;
  return shared_from_this();
}

DroverPacket::Ptr DroverPacket::voroStatus(const std::string& voroStatus, bool trackError) {
  data[_sVoroKey] = voroStatus;
  // errorReason can write the same member, so when both are tracked the later call wins.
  if (trackError) data[_sTrack] = voroStatus;
  return shared_from_this();
}

DroverPacket::Ptr DroverPacket::asrStatus(const std::string& asrStatus) {
  data[_sAsrKey] = asrStatus;
  return shared_from_this();
}

DroverPacket::Ptr DroverPacket::errorReason(const std::string& errorReason, bool trackError) {
  data[_sErrorReason] = errorReason;
  if (trackError) data[_sTrack] = errorReason;
  return shared_from_this();
}

DroverPacket::Ptr DroverPacket::track(const std::string& info) {
  data[_sTrack] = info;
  return shared_from_this();
}

DroverPacket::Ptr DroverPacket::modelID(const std::string& modelID) {
  data[_sModelID] = modelID;
  return shared_from_this();
}

DroverPacket::Ptr DroverPacket::usingModel(const std::string& usingModel) {
  data[_sUsingModel] = usingModel;
  return shared_from_this();
}

DroverPacket::Ptr DroverPacket::sessionID(const std::string& sessionID) {
  data[_sSessionID] = sessionID;
  return shared_from_this();
}

DroverPacket::Ptr DroverPacket::timestamp(const std::string& event_name) {
  Json::Value& stamps = data["timestamps"];
  // The lookup above creates the member as null when it is absent. A filled object is kept, so a
  // second event joins the first, while a repeated name overwrites its time.
  if (!stamps.isObject() || stamps.empty()) stamps = Json::Value(Json::objectValue);
  stamps[event_name] = getUnixTime(boost::posix_time::microsec_clock::universal_time());
  return shared_from_this();
}

DroverPacket::Ptr DroverPacket::setStartOrEnd(const char* type, const char* status) {
  data["type"] = type;
  // The supervisor reads these two as the integer 0, never 0.0.
  data[_sWpmKey] = 0;
  // Written directly, not through avgConf(), so the member is present even while allowConfidence
  // is off.
  data[_sAvgConfKey] = 0;
  data[_sVoroKey] = status;
  data[_sAsrKey] = status;
  return shared_from_this();
}

DroverPacket::Ptr DroverPacket::setStartupPacket() { return setStartOrEnd("STARTUP", "Startup"); }

DroverPacket::Ptr DroverPacket::setShutdownPacket() { return setStartOrEnd("SHUTDOWN", "Shutdown"); }

void DroverPacket::send() {
  // Counted before the job id is added, so a bare packet is never worth sending.
  if (data.size() < 2) return;
  DroverSocket::sendPacket(*this);
}

double getUnixTime(const boost::posix_time::ptime& t) {
  static const boost::posix_time::ptime kEpoch(boost::gregorian::date(1970, 1, 1));
  // Milliseconds are cut before the division, and 1000.0 keeps the fraction: 1.2349 s after the
  // epoch gives 1234 ms, then 1.234. The argument must be in UTC, as kEpoch is.
  return static_cast<double>((t - kEpoch).total_milliseconds()) / 1000.0;
}
