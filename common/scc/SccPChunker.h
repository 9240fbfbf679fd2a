// Per-source archive of CEA-608 caption bytes. The owner adds each batch of
// caption bytes a source sends and, once the oldest batch is old enough, takes
// the buffer as two SCC-like text snapshots (one per field) or as one JSON
// chunk payload of format "SCCP". No locks: the owner uses a collection and
// its chunkers from one thread (the relay's event loop, the engine's I/O
// thread).
//
// Bit 7 of each caption byte is the transport's field marker: clear for field
// 1, set for field 2. Bytes are stored as they arrive; the snapshots select by
// the marker and write the bytes with odd parity.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

// UTC now, microseconds. Tests give the chunkers a clock of their own.
using SccPClock = boost::posix_time::ptime (*)();
boost::posix_time::ptime SccPUtcNow();

// The odd-parity form of the low seven bits of c.
[[nodiscard]] uint8_t odd_parity_8(uint8_t c);

class SccPChunker {
 public:
  explicit SccPChunker(uint32_t nSourceID, SccPClock clock = &SccPUtcNow);

  [[nodiscard]] uint32_t getSourceID() const { return _nSourceID; }

  // Buffers the whole pairs of one batch (a last odd byte is ignored). An
  // erase-displayed-memory pair of data channel 1 that follows another one of
  // the same field is dropped. A batch that keeps nothing stores nothing; one
  // that arrives at the same microsecond as the last is appended to it.
  void add(std::string sNewData);

  // The snapshot text of one field (true: field 1) over the whole buffer.
  [[nodiscard]] std::string bufSccPSnapshot(bool bF1NotF2) const;

  // Both snapshots, field 1 first; then the buffer is empty.
  [[nodiscard]] std::tuple<std::string, std::string> getChunkBasicInfo();

  // The JSON chunk payload; then the buffer is empty.
  [[nodiscard]] std::string getChunkPayloadJson();

  // Empties the buffer; the last-sent time and the erase flags stay.
  void clear() { _bufSccPClear(); }

  // Buffered batches, not bytes.
  [[nodiscard]] size_t getBufferedSize() const { return _byteMap.size(); }
  // Arrival of the oldest batch; now when the buffer is empty.
  [[nodiscard]] boost::posix_time::ptime getBufferOldest() const;
  // Empty, and no chunk taken (nor created) since ptSince.
  [[nodiscard]] bool isInactiveSince(boost::posix_time::ptime ptSince) const;

 private:
  void _bufSccPClear() { _byteMap.clear(); }
  [[nodiscard]] bool _keepPair(uint8_t byte1, uint8_t byte2);

  uint32_t _nSourceID;
  SccPClock _clock;
  boost::posix_time::ptime _ptOrigin;
  boost::posix_time::ptime _ptLastSent;
  std::map<boost::posix_time::ptime, std::string> _byteMap;
  std::array<bool, 2> _bLastPairErase{{false, false}};
};

// The chunkers of all sources by source id. Pointers it hands out stay valid
// until getBuffersOlderThan drops that source or the collection goes.
class SccPChunkerCollection {
 public:
  static constexpr unsigned maxIdleInSecs = 300;

  explicit SccPChunkerCollection(SccPClock clock = &SccPUtcNow) : _clock(clock) {}

  // Null when the source is known already.
  [[nodiscard]] SccPChunker* createNewSource(uint32_t sourceID);
  [[nodiscard]] SccPChunker* getSourceBuffer(uint32_t sourceID);

  // The sources, by ascending id, whose oldest batch is at least minAgeInSecs
  // old. Sources that are empty and took no chunk for maxIdleInSecs are
  // dropped on the way.
  [[nodiscard]] std::vector<SccPChunker*> getBuffersOlderThan(unsigned minAgeInSecs);

  [[nodiscard]] size_t size() const { return _collection.size(); }

 private:
  SccPClock _clock;
  std::map<uint32_t, SccPChunker> _collection;
};
