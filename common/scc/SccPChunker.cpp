#include "SccPChunker.h"

#include <cstdio>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace {

namespace pt = boost::posix_time;

const pt::ptime ptEpoch(boost::gregorian::date(1970, 1, 1));

constexpr size_t kField1 = 0;
constexpr size_t kField2 = 1;

size_t FieldOf(uint8_t byte) { return (byte & 0x80) != 0 ? kField2 : kField1; }

// Erase Displayed Memory on data channel 1 of field 1 (0x14) or field 2 (0x15).
bool IsChannel1Erase(uint8_t c1, uint8_t c2) { return (c1 == 0x14 || c1 == 0x15) && c2 == 0x2C; }

// Whole seconds, never negative: a clock stepped back gives 0, not a wrapped
// unsigned value.
unsigned long WholeSeconds(const pt::time_duration& d) {
  const long long s = d.total_seconds();
  return s > 0 ? static_cast<unsigned long>(s) : 0UL;
}

// The snapshot is text the JSON string must carry; tabs and line ends are
// escaped so any JSON reader takes the payload.
void AppendJsonString(std::string& out, const std::string& text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out.push_back(ch);
        }
    }
  }
}

}  // namespace

pt::ptime SccPUtcNow() { return pt::microsec_clock::universal_time(); }

uint8_t odd_parity_8(uint8_t c) {
  const uint8_t low = c & 0x7F;
  int ones = 0;
  for (uint8_t v = low; v != 0; v &= static_cast<uint8_t>(v - 1)) {
    ++ones;
  }
  return (ones % 2 == 0) ? static_cast<uint8_t>(low | 0x80) : low;
}

SccPChunker::SccPChunker(uint32_t nSourceID, SccPClock clock)
    : _nSourceID(nSourceID), _clock(clock), _ptOrigin(clock()), _ptLastSent(_ptOrigin) {}

bool SccPChunker::_keepPair(uint8_t byte1, uint8_t byte2) {
  const size_t field = FieldOf(byte1);
  const auto c1 = static_cast<uint8_t>(byte1 & 0x7F);
  const auto c2 = static_cast<uint8_t>(byte2 & 0x7F);
  if (!IsChannel1Erase(c1, c2)) {
    _bLastPairErase[field] = false;
    return true;
  }
  // Encoders repeat the erase for safety; one is enough in the archive.
  if (_bLastPairErase[field]) {
    return false;
  }
  _bLastPairErase[field] = true;
  return true;
}

void SccPChunker::add(std::string sNewData) {
  std::string kept;
  kept.reserve(sNewData.size());
  for (size_t i = 0; i + 1 < sNewData.size(); i += 2) {
    const auto b1 = static_cast<uint8_t>(sNewData[i]);
    const auto b2 = static_cast<uint8_t>(sNewData[i + 1]);
    if (_keepPair(b1, b2)) {
      kept.push_back(sNewData[i]);
      kept.push_back(sNewData[i + 1]);
    }
  }
  if (kept.empty()) {
    return;
  }
  // Two batches in one microsecond share a key; the later one is appended so
  // neither is lost.
  _byteMap[_clock()] += kept;
}

std::string SccPChunker::bufSccPSnapshot(bool bF1NotF2) const {
  const size_t wanted = bF1NotF2 ? kField1 : kField2;
  std::string text;
  for (const auto& [ptArrival, bytes] : _byteMap) {
    bool bRowBegun = false;
    bool bPairComplete = true;
    for (const char ch : bytes) {
      const auto b = static_cast<uint8_t>(ch);
      if (FieldOf(b) != wanted) {
        continue;
      }
      if (!bRowBegun) {
        char stamp[48];
        const long long ms = (ptArrival - ptEpoch).total_milliseconds();
        std::snprintf(stamp, sizeof stamp, "%.03f\t", static_cast<double>(ms) / 1000.0);
        text += stamp;
        bRowBegun = true;
      } else if (bPairComplete) {
        text.push_back(' ');
      }
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02x", odd_parity_8(b));
      text += hex;
      bPairComplete = !bPairComplete;
    }
    if (!bRowBegun) {
      continue;
    }
    if (!bPairComplete) {
      text += "80";
    }
    text += "\r\n\r\n";
  }
  return text;
}

std::tuple<std::string, std::string> SccPChunker::getChunkBasicInfo() {
  const pt::ptime now = _clock();
  std::tuple<std::string, std::string> snapshots{bufSccPSnapshot(true), bufSccPSnapshot(false)};
  _bufSccPClear();
  _ptLastSent = now;
  return snapshots;
}

std::string SccPChunker::getChunkPayloadJson() {
  const pt::ptime now = _clock();
  std::string json = "{";
  json += "\"time\" : " + std::to_string(WholeSeconds(now - ptEpoch)) + ",";
  json += "\"dur\" : " + std::to_string(WholeSeconds(now - _ptLastSent)) + ",";
  json += "\"feedID\" : \"" + std::to_string(_nSourceID) + "\",";
  json += "\"CaptionData\" : {";
  json += "\"format\" : \"SCCP\",";
  json += "\"S1data\" : \"";
  AppendJsonString(json, bufSccPSnapshot(true));
  json += "\",";
  json += "\"S2data\" : \"";
  AppendJsonString(json, bufSccPSnapshot(false));
  json += "\"}}";
  _bufSccPClear();
  _ptLastSent = now;
  return json;
}

pt::ptime SccPChunker::getBufferOldest() const {
  return _byteMap.empty() ? _clock() : _byteMap.begin()->first;
}

bool SccPChunker::isInactiveSince(pt::ptime ptSince) const { return ptSince > _ptLastSent && _byteMap.empty(); }

SccPChunker* SccPChunkerCollection::createNewSource(uint32_t sourceID) {
  const auto [it, bInserted] = _collection.try_emplace(sourceID, sourceID, _clock);
  return bInserted ? &it->second : nullptr;
}

SccPChunker* SccPChunkerCollection::getSourceBuffer(uint32_t sourceID) {
  const auto it = _collection.find(sourceID);
  return it == _collection.end() ? nullptr : &it->second;
}

std::vector<SccPChunker*> SccPChunkerCollection::getBuffersOlderThan(unsigned minAgeInSecs) {
  const pt::ptime now = _clock();
  const pt::ptime threshold = now - pt::seconds(maxIdleInSecs);
  const pt::time_duration minAge = pt::seconds(static_cast<long>(minAgeInSecs));
  std::vector<SccPChunker*> ready;
  for (auto it = _collection.begin(); it != _collection.end();) {
    SccPChunker& chunker = it->second;
    // An empty buffer has nothing to send, whatever the minimum age.
    if (chunker.getBufferedSize() > 0 && now - chunker.getBufferOldest() >= minAge) {
      ready.push_back(&chunker);
      ++it;
    } else if (chunker.isInactiveSince(threshold)) {
      it = _collection.erase(it);
    } else {
      ++it;
    }
  }
  return ready;
}
