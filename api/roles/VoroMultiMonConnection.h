#pragma once
// The monitor role: one session that watches many access codes of a company
// at once. Each monitored code has a record with its captioner's and
// encoder's client ids and a caption decoder of its own; caption feedback is
// decoded per code and caption commands are handed on as they come. The set
// survives reconnections. All of it runs on the connection's I/O thread; the
// application calls these operations there too (from listener callbacks or
// by posting to the I/O context).

#include <ctime>
#include <string>
#include <vector>

#include "ACInfoResponseNetMessage.h"
#include "ACListResponseNetMessage.h"
#include "CaptionCommandNetMessage.h"
#include "CaptionDecoder.h"
#include "MultiACResponseNetMessage.h"
#include "MultiServiceCaptionCommandNetMessage.h"
#include "VoroConnection.h"
#include "VoroExport.h"

namespace VoroAPI {

class VORO_API ACInfo {
 public:
  ACInfo(std::string sAC, int nCapSource, int nAudioSource) { InitVars(std::move(sAC), nCapSource, nAudioSource); }
  explicit ACInfo(std::string sAC) : ACInfo(std::move(sAC), 0, 0) {}
  ACInfo() : ACInfo(std::string(), 0, 0) {}

  void InitVars(std::string sAC, int nCapSource, int nAudioSource);
  // A fresh decoder for that channel: the display state starts empty.
  void SetDecoderChannel(int cc_channel);
  // The 8-bit text these bytes produced, possibly empty.
  std::string RunCaptionDecoder(const char* cpInData, int nLen);
  int DecoderChannel() const { return _cdec.GetChannel(); }

  std::string sAccessCode;
  int nCapSourceID = 0;
  int nAudioSourceID = 0;
  bool bRegisteredForFeedback = false;
  bool bRegisteredForCommands = false;
  bool bRegisteredForAudio = false;
  CaptionDecoder _cdec;
};

using AcCollect = std::vector<ACInfo>;

class VORO_API VoroMultiMonConnection : public VoroConnection {
 public:
  static constexpr int _kRequestIntervalSecs = 10;

  // The key directory ("pub.key", "voro_servers.conf") is the caller's choice.
  explicit VoroMultiMonConnection(std::string sUserDataDirectory);
  VoroMultiMonConnection(boost::asio::io_context& ios, std::string sUserDataDirectory);
  ~VoroMultiMonConnection() override;

  void DoConnectionSuccess() override;
  void DoReconnectComplete() override;
  void DoProcessCaptionNetMsg(DavAde::NetMessage msg) override;
  void DoProcessExtendedNetMsg(DavAde::NetMessage msg) override;
  virtual void DoProcessMultiACResponse(DavAde::MultiACResponseNetMessage msg);
  virtual void DoProcessCaptionCommandNetMsg(DavAde::CaptionCommandNetMessage msg);
  virtual void DoProcessMultiServiceCapCmdNetMsg(DavAde::MultiServiceCaptionCommandNetMessage msg);
  virtual void DoProcessACInfoResponseNetMsg(DavAde::ACInfoResponseNetMessage msg);
  virtual void DoProcessACListResponseNetMsg(DavAde::ACListResponseNetMessage msg);

  void SetVoroMultiMonEventListener(VoroMultiMonEventListener* listener);
  void GetCompanyAccessCodeListFromServer(bool bLoadFeedbackForAll);
  void GetAccessCodeUsers(const std::string& sAC);
  void GetAllAccessCodeUsers();
  void AddAccessCode(const std::string& sCode);
  void GetAudioFromAccessCode(const std::string& sCode);
  void StopAudioFromAccessCode(const std::string& sCode);
  void RemoveAccessCode(const std::string& sCode);
  void SendMultiACRequest(std::string sAC, bool bRxAudio, bool bRxCmds);
  void SendMultiACDisconnect(std::string sAC, bool bRxCaptions, bool bRxAudio, bool bRxCmds);
  void LoadNewAccessCodeList(const std::vector<std::string>& vCodes);
  void ReregisterAccessCodes();
  AcCollect::iterator FindACInSet(const std::string& sAC);
  bool IsRegisteredForFeedbackOnAC(const std::string& sAC);
  std::vector<std::string> GetACListForCaptionerSource(int capID);
  std::vector<std::string> GetACListForEncoderSource(int encID);
  const AcCollect& AccessCodeSet() const { return _acSet; }

 protected:
  void InitMonVars();
  void LoadWaitingCodes(bool bReconnect);
  void RefreshForUnknownSender(const char* warning, int nSender);

  AcCollect _acSet;
  std::vector<std::string> _vCodesWaiting;
  std::time_t _ttLastRequestedACUsers = 0;
  VoroMultiMonEventListener* _vmml = nullptr;
  bool _loadAllListed = false;
  size_t _nUserUpdatesProcessed = 0;
};

}  // namespace VoroAPI
