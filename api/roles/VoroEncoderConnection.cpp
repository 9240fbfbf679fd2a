/*
 * Runs the encoder's side of a caption session: relay messages come in through two overrides,
 * while responses, status, triggers, stills and audio go out. An accepted access response installs
 * the audio keys, and the DES key among them also encrypts the video stills. Other messages are
 * sorted by a type table and end in a listener call, the audio watchdog or the contribution
 * buffer. Each pushed audio frame is encoded, sent and then checked against the relay's
 * confirmations; when these stay away, the UDP audio is registered again. InitRTPTransmit ties a
 * program's codec to its RTP connection and so belongs before PushAudioFrame.
 */
#include "VoroEncoderConnection.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "AccessResponseNetMessage.h"
#include "AudioConfirmNetMessage.h"
#include "AudioContributionNetMessage.h"
#include "ClientFiles.h"
#include "DesWrap.h"
#include "EncoderResponseNetMessage.h"
#include "EncoderStatusNetMessage.h"
#include "EncoderTriggerNetMessage.h"
#include "ListenStatusNetMessage.h"
#include "LogPrint.h"
#include "MultiServiceEncoderResponseNetMessage.h"
#include "PeerTriggerNetMessage.h"
#include "ProxyConnectNetMessage.h"
#include "RoleDispatch.h"
#include "SessionKeys.h"
#include "VideoFeedbackNetMessage.h"
#include "VoroOpusCodecV1.h"

namespace VoroAPI {

namespace {

// Room for the 4-byte sender id and the largest frame the codecs make.
constexpr int kPacketBufferBytes = 1500;
// Page number and page count are passed to SetPageMarker as unsigned char, so 255 is the highest
// value that survives the cast.
constexpr unsigned long kMaxVideoPages = 255;

// Copies by explicit length, so zero bytes inside the caption data are kept. The buffer has one
// byte more than the longest command, and a negative length from the message gives an empty string
// instead of a huge size_t.
std::string CaptionBytes(const DavAde::CaptionCommandNetMessage& msg) {
  char bytes[DavAde::CaptionCommandNetMessage::nMAX_CAP_COM_LEN + 1] = {};
  int nLen = 0;
  msg.GetCaptionCommand(bytes, nLen);
  return std::string(bytes, static_cast<size_t>(std::max(nLen, 0)));
}

std::string CaptionBytes(const DavAde::MultiServiceCaptionCommandNetMessage& msg) {
  char bytes[DavAde::MultiServiceCaptionCommandNetMessage::nMAX_CAP_COM_LEN + 1] = {};
  int nLen = 0;
  msg.GetMultiServiceCaptionCommand(bytes, nLen);
  return std::string(bytes, static_cast<size_t>(std::max(nLen, 0)));
}

}  // namespace

// The watchdog needs a starting time before any audio is sent, so both constructors give it the
// current time in seconds; later checks read _clock().
VoroEncoderConnection::VoroEncoderConnection(const std::string& sUserDataDirectory)
    : VoroConnection(sUserDataDirectory), _watchdog(std::time(nullptr)) {
  InitEncVars();
}

VoroEncoderConnection::VoroEncoderConnection(boost::asio::io_context& userIOS, const std::string& sUserDataDirectory)
    : VoroConnection(userIOS, sUserDataDirectory), _watchdog(std::time(nullptr)) {
  InitEncVars();
}

// _rtpAudio is inherited and so outlives _txCodec, which is destroyed together with this class's
// own members.
VoroEncoderConnection::~VoroEncoderConnection() {
  // The programs hold plain pointers to our codecs: detach them first.
  for (RTPConnection& prog : _rtpAudio) prog.SetAudioCodec(nullptr);
}

// Leaves each program with a codec of its own. PushAudioFrame, GetAudioFrameSize and
// SetHighBandwidthEncoder use _txCodec without a null check and depend on this.
void VoroEncoderConnection::InitEncVars() {
  _bAllowAesTransmission = true;
  _fProductFunction = DavAde::Function::lENCODE;
  for (unsigned p = 0; p < kNumAudioPrograms; ++p) {
    DisableAudioRx(p);
    _txCodec[p] = std::make_shared<VoroOpusCodecV1>(true);
  }
  _nVideoSeq = std::rand();
}

void VoroEncoderConnection::SetVoroEncoderEventListener(VoroEncoderEventListener* listener) {
  SetVoroEventListener(listener);
  _vencl = listener;
}

// A refused response returns before anything is changed, so the keys of an earlier accepted one
// stay in use. The audio keys arrive wrapped under the client's DES key, which must therefore be
// known by now.
void VoroEncoderConnection::DoProcessAccessRespNetMsg(DavAde::NetMessage msg) {
  const auto response = ParsedCopy<DavAde::AccessResponseNetMessage>(msg);
  if (response.GetReturnCode().lValue != DavAde::ReturnCode::lOK) {
    log->printToLog("WARNING: Access response net message with bad return code\n");
    return;
  }
  const UnwrappedAudioKeys keys = UnwrapAudioKeys(response, _dksClientDESKey);
  (void)InstallDESKey(keys.desKey, _dksAudioDESKey);
  // Set anew by each accepted response: one that brings no AES key puts all programs back on DES,
  // even if an earlier response had one.
  _bHaveAesKey = keys.bHasAesKey();
  if (_bAllowAesTransmission) {
    log->printToLog(_bHaveAesKey ? "TRACE: AES transmission allowed and have key: will use AES\n"
                                 : "TRACE: AES transmission allowed, but no key from server. Fall back on DES\n");
  }
  for (RTPConnection& prog : _rtpAudio) {
    prog.SetDESKey(_dksAudioDESKey);
    // The AES key goes in before AES is switched on, so a program is not told to use a key it has
    // yet to receive.
    if (_bHaveAesKey) prog.SetAESKey(keys.sAesMasterKeyHex);
    prog.UseAESEncryption(_bHaveAesKey && _bAllowAesTransmission);
  }
}

void VoroEncoderConnection::DoProcessExtendedNetMsg(DavAde::NetMessage msg) {
  using Enc = VoroEncoderConnection;
  using DavAde::NetMessageType;
  // HandleParsed rows name handlers that take the typed message, while HandleRaw rows name
  // handlers that take the plain NetMessage and parse it themselves. A new message type needs a
  // row here as well as a handler.
  static constexpr RoleDispatchRow<Enc> kRows[] = {
      {NetMessageType::lCAP_COMMAND, "caption command",
       &HandleParsed<Enc, DavAde::CaptionCommandNetMessage, &Enc::DoProcessCaptionCommandNetMsg>},
      {NetMessageType::lMULTILANGCAP_COMMAND, "multi-service caption command",
       &HandleParsed<Enc, DavAde::MultiServiceCaptionCommandNetMessage, &Enc::DoProcessMultiServiceCapCmdNetMsg>},
      {NetMessageType::lAUD_CONF, "audio confirmation", &HandleRaw<Enc, &Enc::OnAudioConfirm>},
      {NetMessageType::lLISTEN, "listener count", &HandleRaw<Enc, &Enc::OnListenStatus>},
      {NetMessageType::lPROXY_CONNECT, "proxy order", &HandleRaw<Enc, &Enc::OnProxyOrder>},
      {NetMessageType::lAUDIO_CONTRIBUTION, "audio contribution", &HandleRaw<Enc, &Enc::OnAudioContribution>},
  };
  (void)DispatchRoleMessage(kRows, *this, msg);
}

// This message type carries no service number, so its bytes are reported as service 1.
void VoroEncoderConnection::DoProcessCaptionCommandNetMsg(DavAde::CaptionCommandNetMessage msg) {
  if (_vencl != nullptr) _vencl->OnCaptionRcv(1, VoroData(CaptionBytes(msg)));
}

void VoroEncoderConnection::DoProcessMultiServiceCapCmdNetMsg(DavAde::MultiServiceCaptionCommandNetMessage msg) {
  if (_vencl != nullptr) _vencl->OnCaptionRcv(msg.GetServiceNum(), VoroData(CaptionBytes(msg)));
}

void VoroEncoderConnection::OnAudioConfirm(DavAde::NetMessage& msg) {
  const auto confirm = ParsedCopy<DavAde::AudioConfirmNetMessage>(msg);
  const uint32_t p = confirm.GetProgramIdx();
  // The program index comes from the network and is used to index _rtpAudio, so it must be below
  // kNumAudioPrograms.
  if (p >= kNumAudioPrograms) return;
  _watchdog.OnConfirmed(p, _rtpAudio[p].GetPacketTxCount(), _clock());
  // Status speaks for program 0 alone; confirmations of the other programs reach just the
  // watchdog.
  if (p == 0) SendEncoderStatus("Audio OK");
}

void VoroEncoderConnection::OnListenStatus(DavAde::NetMessage& msg) {
  const int n = ParsedCopy<DavAde::ListenStatusNetMessage>(msg).GetNumListeners();
  if (n > 0) {
    // When somebody listens, the watchdog gets each program's present packet count and the time as
    // its new base before the UDP audio is registered again. Packets sent earlier are then part of
    // the base. A count of zero skips all this but still reaches the listener.
    std::array<uint32_t, kNumAudioPrograms> counts{};
    for (unsigned p = 0; p < kNumAudioPrograms; ++p) counts[p] = _rtpAudio[p].GetPacketTxCount();
    _watchdog.ResetAll(counts, _clock());
    RegisterUDP();
    // Only claimed when it is true: AES allowed and a key from the server.
    if (bAesInUse()) SendChatMessage("Audio stream is secured with AES-GCM-256 SRTP\r\n");
  }
  if (_vencl != nullptr) _vencl->OnListenersChange(n);
}

void VoroEncoderConnection::OnAudioContribution(DavAde::NetMessage& msg) {
  _contributions.Accept(ParsedCopy<DavAde::AudioContributionNetMessage>(msg));
}

void VoroEncoderConnection::OnProxyOrder(DavAde::NetMessage& msg) {
  if (_vencl == nullptr) return;
  const auto order = ParsedCopy<DavAde::ProxyConnectNetMessage>(msg);
  // Request codes other than connect and disconnect are ignored, and without a listener the order
  // is not even parsed.
  const long code = order.GetRequestCode().lValue;
  if (code == DavAde::RequestCode::lCONNECT) {
    _vencl->OnProxyConnectOrder(order.GetParamsList());
  } else if (code == DavAde::RequestCode::lDISCONNECT) {
    _vencl->OnProxyDisconnectOrder();
  }
}

// Splits long data into messages of at most kChunk bytes, in order. With a limit of 100, for
// instance, 250 bytes would go out as 100, 100 and 50. Null data or a length below 1 sends
// nothing.
void VoroEncoderConnection::SendEncoderResponse(const char* data, int len) {
  if (data == nullptr || len < 1) return;
  const int kChunk = DavAde::EncoderResponseNetMessage::nMAX_ENC_RESP_LEN;
  for (int off = 0; off < len; off += kChunk) {
    DavAde::EncoderResponseNetMessage chunk(true, data + off, std::min(kChunk, len - off));
    SendCustomNetMessage(&chunk, TARGET_RELAY);
  }
}

void VoroEncoderConnection::SendEncoderResponse(int nServiceNum, const char* data, int len) {
  if (data == nullptr || len < 1) return;
  const int kChunk = DavAde::MultiServiceEncoderResponseNetMessage::nMAX_ENC_RESP_LEN;
  for (int off = 0; off < len; off += kChunk) {
    DavAde::MultiServiceEncoderResponseNetMessage chunk(true, data + off, std::min(kChunk, len - off), nServiceNum);
    SendCustomNetMessage(&chunk, TARGET_RELAY);
  }
}

void VoroEncoderConnection::SendEncoderStatus(const std::string& msg) {
  DavAde::EncoderStatusNetMessage status(_vl._sCompanyName, _vl._sUserName, msg);
  SendCustomNetMessage(&status, TARGET_RELAY);
}

void VoroEncoderConnection::SendEncoderTrigger(const std::string& sKey, const std::string& sValue) {
  DavAde::EncoderTriggerNetMessage trigger(sKey, sValue);
  SendCustomNetMessage(&trigger, TARGET_RELAY);
}

void VoroEncoderConnection::SendPeerTrigger(const std::string& sKey, const std::string& sValue) {
  DavAde::PeerTriggerNetMessage trigger(sKey, sValue);
  SendCustomNetMessage(&trigger, TARGET_RELAY);
}

// Encrypts block by block with the audio DES key and fills the last block with zeros. For 13 bytes
// the second block holds bytes 8 to 12 and three zeros, and the result is 16. The padding is not
// marked, so the original length can't be told from the output.
unsigned int VoroEncoderConnection::EncryptVideoPayload(char* cipherPayload, const char* plainPayload,
                                                        unsigned int plainLen) {
  unsigned int out = 0;
  for (unsigned int off = 0; off < plainLen; off += 8) {
    unsigned char block[8] = {};
    std::copy(plainPayload + off, plainPayload + std::min(plainLen, off + 8), block);
    DES_wrap(block, reinterpret_cast<unsigned char*>(cipherPayload) + off, _dksAudioDESKey, true);
    out += 8;
  }
  return out;
}

void VoroEncoderConnection::SendVideoStillData(const std::string& sFormat, const char* data, unsigned int len) {
  // Padding adds at most 7 bytes, so 8 spare ones are enough for any remainder.
  std::vector<char> cipher(static_cast<size_t>(len) + 8);
  const unsigned int n = EncryptVideoPayload(cipher.data(), data, len);
  unsigned long pages = DavAde::VideoFeedbackNetMessage::NumPagesNeeded(cipher.data(), n);
  if (pages > kMaxVideoPages) {
    log->printToLog("WARNING: video frame to be truncated, compressed size of picture too large at %u unescaped bytes\n",
                n);
    // Whatever doesn't fit into 255 pages is left out: the loop below stops at this count, even if
    // off has not reached n.
    pages = kMaxVideoPages;
  }
  std::vector<std::unique_ptr<DavAde::VideoFeedbackNetMessage>> owned;
  unsigned long off = 0;
  for (unsigned long k = 1; k <= pages; ++k) {
    // Pages don't take a fixed number of bytes. Each is measured from the current offset, because
    // escaping makes some bytes take more room, so off must advance by exactly what the page took.
    const unsigned long take = DavAde::VideoFeedbackNetMessage::NumUnescapedBytesToPutInNextPage(cipher.data() + off,
                                                                                                n - off);
    auto page = std::make_unique<DavAde::VideoFeedbackNetMessage>(static_cast<uint32_t>(_nVideoSeq), sFormat,
                                                                   cipher.data() + off, static_cast<int>(take));
    (void)page->SetPageMarker(static_cast<unsigned char>(k), static_cast<unsigned char>(pages));
    owned.push_back(std::move(page));
    off += take;
  }
  // These pointers only borrow the pages; owned must stay alive until the send call returns.
  std::vector<DavAde::NetMessage*> msgs;
  for (auto& m : owned) msgs.push_back(m.get());
  if (!msgs.empty()) SendCustomNetMessages(msgs.data(), static_cast<int>(msgs.size()), TARGET_RELAY);
  // All pages of one picture share a sequence number, so it moves on once per picture and not once
  // per page.
  ++_nVideoSeq;
}

// ---------------------------------------------------------------- audio transmit

bool VoroEncoderConnection::InitRTPTransmit(unsigned int prog_num, std::shared_ptr<VoroCodecV1> _useTxCodec) {
  if (prog_num >= kNumAudioPrograms) return false;
  // A null codec keeps the one already in place. The RTP connection gets a plain pointer, so
  // _txCodec has to hold the shared ownership for as long as the program uses it.
  if (_useTxCodec) _txCodec[prog_num] = std::move(_useTxCodec);
  _rtpAudio[prog_num].SetAudioCodec(_txCodec[prog_num].get());
  return _rtpAudio[prog_num].InitRTPTransmit();
}

void VoroEncoderConnection::PushAudioFrame(unsigned int prog_num, const char* data, unsigned int dataSize) {
  if (prog_num >= kNumAudioPrograms || data == nullptr) return;
  // The codec leaves the first 4 bytes for the sender id and counts them.
  char buffer[kPacketBufferBytes];
  int outLen = 0;
  // A frame that fails to encode is dropped and logged: nothing is sent and the watchdog is not
  // asked.
  if (!_txCodec[prog_num]->EncodePacket(data, static_cast<int>(dataSize), buffer, &outLen)) {
    log->printToLog("error encoding audio data\n");
    return;
  }
  RTPConnection& prog = _rtpAudio[prog_num];
  prog.SendPacket(buffer, outLen);
  // The count is read after the send and judged per program, so one program can miss its
  // confirmations while others are fine.
  if (_watchdog.CheckAfterSend(prog_num, prog.GetPacketTxCount(), _clock())) {
    // Registration and status use the links: that is the I/O thread's work.
    Post([this, prog_num] { ReRegisterUnconfirmedAudio(prog_num); });
  }
}

void VoroEncoderConnection::ReRegisterUnconfirmedAudio(unsigned int prog_num) {
  log->printToLog("WARNING: audio packets on program %u not being confirmed by relay - re-registering\n", prog_num);
  RegisterUDP();
  SendEncoderStatus("No Packets");
}

unsigned int VoroEncoderConnection::GetAudioFrameSize(unsigned int prog_num) {
  if (prog_num >= kNumAudioPrograms) return 0;
  return static_cast<unsigned int>(_txCodec[prog_num]->GetTxFrameInputBytes());
}

unsigned int VoroEncoderConnection::GetPacketTxCount(unsigned int prog_num) {
  if (prog_num >= kNumAudioPrograms) return 0;
  return _rtpAudio[prog_num].GetPacketTxCount();
}

// Reaches the codecs installed at this moment. One handed to InitRTPTransmit later replaces its
// predecessor without receiving this setting.
void VoroEncoderConnection::SetHighBandwidthEncoder(bool bEnable) {
  for (auto& codec : _txCodec) codec->SetHighBandwidthEncoder(bEnable);
}

void VoroEncoderConnection::EnableAesTransmission(bool bEnable) {
  if (bEnable == _bAllowAesTransmission) return;
  // Kept as a member because the next access response combines it with whether the server sent an
  // AES key.
  _bAllowAesTransmission = bEnable;
  for (RTPConnection& prog : _rtpAudio) prog.UseAESEncryption(bEnable);
}

void VoroEncoderConnection::EnableAudioContribution(int nChannelNum, bool bEnable, unsigned int outputSampleRate) {
  _contributions.Enable(nChannelNum, bEnable, outputSampleRate);
}

}  // namespace VoroAPI
