// The request bits of a multi-access-code monitor's control message.
#include "MultiACControlNetMessage.h"

namespace DavAde {

namespace {

int WithBit(int nFlags, int nMask, bool bSet) { return bSet ? (nFlags | nMask) : (nFlags & ~nMask); }

}  // namespace

void MultiACControlNetMessage::RequestMonitor(bool bSet) { SetFlags(WithBit(flags, MON_REQ_MASK, bSet)); }
void MultiACControlNetMessage::RequestAudio(bool bSet) { SetFlags(WithBit(flags, AUDIO_REQ_MASK, bSet)); }
void MultiACControlNetMessage::RequestRxCommands(bool bSet) { SetFlags(WithBit(flags, CMD_REQ_MASK, bSet)); }

bool MultiACControlNetMessage::IsMonitorRequest() const { return (flags & MON_REQ_MASK) != 0; }
bool MultiACControlNetMessage::IsAudioRequest() const { return (flags & AUDIO_REQ_MASK) != 0; }
bool MultiACControlNetMessage::IsCommandRxRequest() const { return (flags & CMD_REQ_MASK) != 0; }

}  // namespace DavAde
