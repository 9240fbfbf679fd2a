#include "VoroRtpPacket.h"

#include "RtpBytes.h"

namespace {

struct PacketLayout {
  size_t nCsrcCount = 0;
  size_t nExtensionOffset = 0;  // extension data, when X is set
  size_t nExtensionLength = 0;
  size_t nPayloadOffset = 0;
  size_t nPayloadLength = 0;
};

// The walk of RFC 3550 section 5.1 over a datagram; false when the CSRC
// list, the extension or the padding reaches past its end.
[[nodiscard]] bool WalkPacket(const uint8_t* p, size_t length, PacketLayout& out) {
  if (length < VoroRtpPacket::kFixedHeaderSize) return false;
  const bool bPadding = (p[0] & 0x20) != 0;
  const bool bExtension = (p[0] & 0x10) != 0;
  out.nCsrcCount = p[0] & 0x0f;
  size_t pos = VoroRtpPacket::kFixedHeaderSize + 4 * out.nCsrcCount;
  if (pos > length) return false;
  if (bExtension) {
    if (pos + 4 > length) return false;
    const size_t nWords = RtpBytes::Get2(p + pos + 2);
    out.nExtensionOffset = pos + 4;
    out.nExtensionLength = 4 * nWords;
    if (out.nExtensionLength > length - out.nExtensionOffset) return false;
    pos = out.nExtensionOffset + out.nExtensionLength;
  }
  size_t nPayload = length - pos;
  if (bPadding) {
    const size_t nPad = p[length - 1];
    if (nPad == 0 || nPad > nPayload) return false;
    nPayload -= nPad;
  }
  out.nPayloadOffset = pos;
  out.nPayloadLength = nPayload;
  return true;
}

}  // namespace

VoroRtpPacket::VoroRtpPacket(const void* buffer, size_t length) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  PacketLayout layout;
  if (p == nullptr || !WalkPacket(p, length, layout)) return;
  _version = p[0] >> 6;
  _hdrExtension = (p[0] & 0x10) != 0;
  _marker = (p[1] & 0x80) != 0;
  _payloadType = p[1] & 0x7f;
  _sequenceNum = RtpBytes::Get2(p + 2);
  _timestamp = RtpBytes::Get4(p + 4);
  _ssrc = RtpBytes::Get4(p + 8);
  _csrcs.reserve(layout.nCsrcCount);
  for (size_t k = 0; k < layout.nCsrcCount; ++k) _csrcs.push_back(RtpBytes::Get4(p + kFixedHeaderSize + 4 * k));
  if (_hdrExtension) {
    _extensionProfile = RtpBytes::Get2(p + layout.nExtensionOffset - 4);
    _sExtensionHdr.assign(reinterpret_cast<const char*>(p + layout.nExtensionOffset), layout.nExtensionLength);
  }
  _sPayload.assign(reinterpret_cast<const char*>(p + layout.nPayloadOffset), layout.nPayloadLength);
  _bValid = true;
}

VoroRtpPacket::VoroRtpPacket(uint16_t sequenceNum, const void* payload, size_t length)
    : _bValid(true), _version(2), _sequenceNum(sequenceNum) {
  setPayload(payload, length);
}

void VoroRtpPacket::setPayload(const void* bytes, size_t length) {
  if (bytes == nullptr || length == 0) {
    _sPayload.clear();
    return;
  }
  _sPayload.assign(static_cast<const char*>(bytes), length);
}

void VoroRtpPacket::PackBasicHeader(bool bExtension, bool bMarker, uint8_t payloadType, uint16_t sequenceNum,
                                    uint32_t timestamp, uint32_t ssrc, uint8_t out[kFixedHeaderSize]) {
  out[0] = bExtension ? 0x90 : 0x80;
  out[1] = static_cast<uint8_t>((bMarker ? 0x80 : 0) | (payloadType & 0x7f));
  RtpBytes::Set2(out + 2, sequenceNum);
  RtpBytes::Set4(out + 4, timestamp);
  RtpBytes::Set4(out + 8, ssrc);
}

std::string VoroRtpPacket::getBasicPackedHeader() const {
  uint8_t header[kFixedHeaderSize];
  PackBasicHeader(_hdrExtension, _marker, _payloadType, _sequenceNum, _timestamp, _ssrc, header);
  return std::string(reinterpret_cast<const char*>(header), sizeof(header));
}

uint16_t VoroRtpPacket::readSequenceNumber(const void* buffer, size_t length) {
  if (buffer == nullptr || length < 4) return 0;
  return RtpBytes::Get2(static_cast<const uint8_t*>(buffer) + 2);
}

uint32_t VoroRtpPacket::readSSRC(const void* buffer, size_t length) {
  if (buffer == nullptr || length < kFixedHeaderSize) return 0;
  return RtpBytes::Get4(static_cast<const uint8_t*>(buffer) + 8);
}

void VoroRtpPacket::getPayloadExtents(const void* buffer, size_t length, size_t& offset, size_t& payloadLength) {
  offset = 0;
  payloadLength = 0;
  PacketLayout layout;
  if (buffer == nullptr || length <= kFixedHeaderSize) return;
  if (!WalkPacket(static_cast<const uint8_t*>(buffer), length, layout)) return;
  offset = layout.nPayloadOffset;
  payloadLength = layout.nPayloadLength;
}

bool VoroRtpPacket::operator==(const VoroRtpPacket& o) const {
  return _bValid == o._bValid && _version == o._version && _marker == o._marker && _payloadType == o._payloadType &&
         _sequenceNum == o._sequenceNum && _timestamp == o._timestamp && _ssrc == o._ssrc && _csrcs == o._csrcs &&
         _hdrExtension == o._hdrExtension && _extensionProfile == o._extensionProfile &&
         _sExtensionHdr == o._sExtensionHdr && _sPayload == o._sPayload;
}
