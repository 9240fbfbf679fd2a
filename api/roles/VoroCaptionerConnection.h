#pragma once
// The session object of a captioner: plays the audio program of its caption
// service, decodes the caption feedback coming back from the encoder into
// text, keeps the list of the access code's members and exchanges peer
// triggers. Everything runs on the connection's I/O thread, like the base.

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "ACInfoResponseNetMessage.h"
#include "CaptionDecoder.h"
#include "UserInfo.h"
#include "VoroConnection.h"
#include "VoroExport.h"

namespace VoroAPI {

enum decoder_output_encoding { DOE_ASCII8 = 0, DOE_UTF8 = 1 };

class VORO_API VoroCaptionerConnection : public VoroConnection {
 public:
  static constexpr int _nRefreshSecs = 10;

  explicit VoroCaptionerConnection(std::string sUserDataDirectory);
  VoroCaptionerConnection(boost::asio::io_context& userIOS, std::string sUserDataDirectory);
  ~VoroCaptionerConnection() override;

  void DoProcessCaptionNetMsg(DavAde::NetMessage msg) override;
  void DoProcessAccessRespNetMsg(DavAde::NetMessage msg) override;
  void DoProcessExtendedNetMsg(DavAde::NetMessage msg) override;
  virtual void DoProcessACInfoResponseNetMsg(DavAde::ACInfoResponseNetMessage msg);

  void SetVoroCaptionerEventListener(VoroCaptionerEventListener* listener);
  // Chosen by the application: access responses no longer change it.
  void SetCCDecoderChannel(int channel);
  int GetCCDecoderChannel();
  void SetDecoderOutputEncoding(decoder_output_encoding encoding) { _outEncoding = encoding; }
  void EnableMultiChannelListen(bool b) { _bMultiChannelListen = b; }
  void GetCurrentAccessCodeUsers();
  // The last complete list; asks for a fresh one when it is 10 s old.
  std::vector<DavAde::UserInfo> GetAccessCodeMembers();
  void SendPeerTrigger(const std::string& sKey, const std::string& sValue);
  double GetPacketLoss();
  unsigned int GetPacketPlayCount();
  // Valid UTF-8 always: non-scalar values become U+FFFD.
  static std::string UTF32ToUTF8(const std::wstring& wsUTF32);

 protected:
  void _setCCDecoderChannel(int channel);
  void ChoosePlayout();
  void InitCaptionerVars();
  void OnPeerTrigger(DavAde::NetMessage& msg);

  VoroCaptionerEventListener* _vcel = nullptr;
  std::unique_ptr<CaptionDecoder> _cdec;
  bool _ccDecoderChannelExternallySet = false;
  decoder_output_encoding _outEncoding = DOE_ASCII8;
  std::vector<DavAde::UserInfo> _vFellowAcMembersWorking;
  std::vector<DavAde::UserInfo> _vFellowAcMembers;
  std::time_t _ttAcMembersUpdated = 0;
  bool _bMultiChannelListen = false;
};

}  // namespace VoroAPI
