// How the library tells an application what happened. The application
// derives, overrides what it wants and hands the library a pointer; the
// library never owns or deletes it. Every callback has an empty default.
//
// Callbacks run on the connection's I/O thread and never see an exception
// from the library; one that throws is caught and logged there.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "VoroExport.h"
#include "VoroResponse.h"

namespace VoroAPI {

class VORO_API VoroEventListener {
 public:
  virtual ~VoroEventListener() = default;
  virtual void OnConnectionSuccess(VoroResponse resp) { (void)resp; }
  virtual void OnConnectionError(VoroResponse resp) { (void)resp; }
  virtual void OnAccessCodeResponse(VoroResponse resp) { (void)resp; }
  virtual void OnCaptionControlChange(VoroResponse resp) { (void)resp; }
  virtual void OnChatFormatted(VoroData data) { (void)data; }
  virtual void OnDecodedVideoFrame(std::shared_ptr<std::string> sFrameData) { (void)sFrameData; }
  virtual void OnEncoderResponse(VoroData data) { (void)data; }
  // True calls the automatic reconnection off.
  virtual bool OnReconnectAttempt() { return false; }
  virtual void OnReconnectComplete() {}
  virtual void OnNewVersionNotice(VoroData data) { (void)data; }
  // data holds the server's address text.
  virtual void OnNewOutboundAttempt(VoroData data) { (void)data; }
  virtual void OnNewStatusMessage(std::string sKey, std::string sValue) {
    (void)sKey;
    (void)sValue;
  }
};

class VORO_API VoroCaptionerEventListener : public VoroEventListener {
 public:
  // Caption feedback bytes as received.
  virtual void On608FeedbackData(VoroData data) { (void)data; }
  // The same feedback decoded into text.
  virtual void OnCaptionFeedbackFormatted(VoroData data) { (void)data; }
  virtual void OnPeerTrigger(std::string sKey, std::string sVal) {
    (void)sKey;
    (void)sVal;
  }
};

class VORO_API VoroEncoderEventListener : public VoroEventListener {
 public:
  virtual void OnCaptionRcv(int nCCService, VoroData data) {
    (void)nCCService;
    (void)data;
  }
  // How many clients listen to the encoder's audio.
  virtual void OnListenersChange(int nNumListening) { (void)nNumListening; }
  virtual void OnProxyConnectOrder(std::vector<std::string> params) { (void)params; }
  virtual void OnProxyDisconnectOrder() {}
};

class VORO_API VoroMultiMonEventListener : public VoroEventListener {
 public:
  virtual void OnCaptionFeedbackRcv(std::string sAC, VoroData data) {
    (void)sAC;
    (void)data;
  }
  virtual void OnCaptionCommandRcv(int nSender, int nCCService, VoroData data) {
    (void)nSender;
    (void)nCCService;
    (void)data;
  }
  virtual void DoProcessACListNetMsg(std::vector<std::string> vsCodes) { (void)vsCodes; }
};

}  // namespace VoroAPI
