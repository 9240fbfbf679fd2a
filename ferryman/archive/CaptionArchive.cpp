#include "CaptionArchive.h"

#include "CaptionNetMessage.h"
#include "ServerLog.h"

CaptionArchive::CaptionArchive(time_t ttStart, PosterClock& posterClock, SccPClock chunkClock)
    : ChunkCollector(chunkClock), ArchivePostThreader(posterClock), ttLastArchiveSent(ttStart) {}

void CaptionArchive::Configure(bool bEnable, const std::optional<std::string>& endpoint,
                               const std::optional<unsigned>& interval) {
  bArchiveEnable = bEnable;
  if (!bEnable || !endpoint || !interval) {
    return;
  }
  ArchivePostThreader.setDestination(*endpoint);
  nArchiveInterval = *interval;
}

void CaptionArchive::CaptureCaption(uint32_t nClientID, bool bIsRelayPeer, const DavAde::CaptionNetMessage& caption) {
  if (bIsRelayPeer || !bArchiveEnable) {
    return;
  }
  char bytes[DavAde::CaptionNetMessage::nMAX_CAP_LEN];
  int nLen = 0;
  caption.GetCaption(bytes, nLen);
  CaptureCaptionBytes(nClientID, bytes, nLen);
}

void CaptionArchive::CaptureCaptionBytes(uint32_t nClientID, const char* bytes, int nLen) {
  if (!bArchiveEnable) {
    return;
  }
  SccPChunker* chunker = ChunkCollector.getSourceBuffer(nClientID);
  if (chunker == nullptr) {
    chunker = ChunkCollector.createNewSource(nClientID);
    writeToLog(true, "Newly collecting caption feedback from source %u for archive\n", nClientID);
  }
  if (chunker == nullptr) {
    writeToLog(true, "Warning: failed to create or add to an SCC archive ChunkCollector\n");
    return;
  }
  if (bytes != nullptr && nLen > 0) {
    chunker->add(std::string(bytes, static_cast<size_t>(nLen)));
  }
}

void CaptionArchive::RunArchivePassIfDue(time_t ttNow) {
  if (ttLastArchiveSent + nArchiveSendCheckInterval <= ttNow) {
    RunArchivePass(ttNow);
  }
}

void CaptionArchive::RunArchivePass(time_t ttNow) {
  if (bArchiveEnable) {
    const std::string status = ArchivePostThreader.getLastStatusCode();
    if (status.find("HTTP OK") == std::string::npos && status.find("Idle") == std::string::npos) {
      writeToLog(true, "WARNING: Archive posting issue - %s\n", status.c_str());
    }
  }
  const std::vector<SccPChunker*> buffers = ChunkCollector.getBuffersOlderThan(nArchiveInterval);
  const bool bFull = ArchivePostThreader.getPayloadQueueSize() > kMaxArchiveBacklogPayloads - 1;
  if (bFull) {
    writeToLog(true, "WARNING: CCArchive local backlog is full, we are currently dropping data\n");
  }
  for (SccPChunker* buffer : buffers) {
    const size_t nEntries = buffer->getBufferedSize();
    if (nEntries > dynamo_max_put / 10) {
      writeToLog(true, "WARNING: Archive: Attempt to send %zu data bytes collected from client %u, cancelling\n",
                 nEntries, buffer->getSourceID());
      buffer->clear();
      continue;
    }
    std::string payload = buffer->getChunkPayloadJson();
    if (bArchiveEnable && !bFull && !payload.empty()) {
      ArchivePostThreader.queuePayload(std::move(payload));
    }
  }
  ttLastArchiveSent = ttNow;
}
