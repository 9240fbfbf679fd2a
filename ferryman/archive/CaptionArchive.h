// The relay's caption archive: the caption bytes each client sends are kept
// per client, and every 15 s the buffers whose oldest data has waited the
// archive interval become JSON chunk payloads for the caption poster. Used
// from the event-loop thread only; the poster's worker posts on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "CaptionPoster.h"
#include "SccPChunker.h"

namespace DavAde {
class CaptionNetMessage;
}

class CaptionArchive {
 public:
  static constexpr time_t nArchiveSendCheckInterval = 15;
  static constexpr size_t kMaxArchiveBacklogPayloads = 10000;
  static constexpr size_t dynamo_max_put = 400000;
  static constexpr unsigned kDefaultArchiveInterval = 60;

  // ttStart counts as the last pass. Tests pass clocks of their own.
  explicit CaptionArchive(time_t ttStart, PosterClock& posterClock = SystemPosterClock(),
                          SccPClock chunkClock = &SccPUtcNow);

  // Start-up from Archive/enable, Archive/endpoint and Archive/interval. The
  // endpoint and interval are taken only when both are present; otherwise the
  // archive stays on with no destination and the default interval. The
  // settings reader logs what it took.
  void Configure(bool bEnable, const std::optional<std::string>& endpoint, const std::optional<unsigned>& interval);

  // A Caption message from an admitted client; relay peers' captions were
  // archived where they entered the network.
  void CaptureCaption(uint32_t nClientID, bool bIsRelayPeer, const DavAde::CaptionNetMessage& caption);
  void CaptureCaptionBytes(uint32_t nClientID, const char* bytes, int nLen);

  // Once per loop pass, before the wait: runs the archive pass when
  // nArchiveSendCheckInterval seconds have passed since the last.
  void RunArchivePassIfDue(time_t ttNow);
  // The pass itself, for a loop that keeps its own 15 s schedule.
  void RunArchivePass(time_t ttNow);

  SccPChunkerCollection ChunkCollector;
  CaptionPoster ArchivePostThreader;
  bool bArchiveEnable = false;
  unsigned nArchiveInterval = kDefaultArchiveInterval;
  time_t ttLastArchiveSent;
};
