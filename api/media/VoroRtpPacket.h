#pragma once
// One RTP packet (RFC 3550 fixed header, CSRC list, header extension,
// payload without padding) as the RTP socket parses it from a datagram and
// hands it to the playout by shared pointer. Parsing never reads past the
// length it is given; a datagram that does not hold a whole packet gives an
// invalid packet. Not shared between threads while it is being changed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "VoroExport.h"

class VORO_API VoroRtpPacket {
 public:
  static constexpr size_t kFixedHeaderSize = 12;

  // Parses a received datagram; check isValid().
  VoroRtpPacket(const void* buffer, size_t length);
  // A valid packet with this sequence number and payload, SSRC 0.
  VoroRtpPacket(uint16_t sequenceNum, const void* payload, size_t length);

  bool isValid() const { return _bValid; }
  void invalidate() { _bValid = false; }

  const std::string& getPayload() const { return _sPayload; }
  std::string& getPayload() { return _sPayload; }
  void setPayload(std::string payload) { _sPayload = std::move(payload); }
  void setPayload(const void* bytes, size_t length);

  uint8_t getVersion() const { return _version; }
  uint16_t getSeqNum() const { return _sequenceNum; }
  uint32_t getSSRC() const { return _ssrc; }
  uint32_t getTimestamp() const { return _timestamp; }
  uint8_t getPayloadType() const { return _payloadType; }
  bool hasMarker() const { return _marker; }
  bool hasExtension() const { return _hdrExtension; }
  const std::vector<uint32_t>& getCsrcs() const { return _csrcs; }
  size_t getExtensionLength() const { return _sExtensionHdr.size(); }
  uint16_t getExtensionID() const { return _extensionProfile; }
  const std::string& getExtensionData() const { return _sExtensionHdr; }

  // The 12-byte header with CC and P cleared and nothing appended: the
  // additional authenticated data of AES-GCM on both sides.
  std::string getBasicPackedHeader() const;
  static void PackBasicHeader(bool bExtension, bool bMarker, uint8_t payloadType, uint16_t sequenceNum,
                              uint32_t timestamp, uint32_t ssrc, uint8_t out[kFixedHeaderSize]);

  // Raw-buffer readers; 0 when the buffer is too short.
  static uint16_t readSequenceNumber(const void* buffer, size_t length);
  static uint32_t readSSRC(const void* buffer, size_t length);
  // Offset and length of the payload by the parser's walk; both 0 when the
  // buffer holds no whole packet.
  static void getPayloadExtents(const void* buffer, size_t length, size_t& offset, size_t& payloadLength);

  bool operator==(const VoroRtpPacket& other) const;

 private:
  bool _bValid = false;
  uint8_t _version = 0;
  bool _marker = false;
  uint8_t _payloadType = 0;
  uint16_t _sequenceNum = 0;
  uint32_t _timestamp = 0;
  uint32_t _ssrc = 0;
  std::vector<uint32_t> _csrcs;
  bool _hdrExtension = false;
  uint16_t _extensionProfile = 0;
  std::string _sExtensionHdr;
  std::string _sPayload;
};
