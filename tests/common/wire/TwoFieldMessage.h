// A message class with two text fields, shaped like the chat message, so the
// core can be tested on its own.
#pragma once

#include <string>

#include "NetMessage.h"

namespace voro_test {

class TwoFieldMessage : public DavAde::NetMessage {
 public:
  TwoFieldMessage() : NetMessage(DavAde::NetMessageType::lCHAT) { Pack(nullptr); }
  TwoFieldMessage(const std::string& a, const std::string& b) : NetMessage(DavAde::NetMessageType::lCHAT) {
    SetA(a);
    SetB(b);
    Pack(nullptr);
  }
  TwoFieldMessage(const char* in, int len) : NetMessage(in, len) { Unpack(); }

  void SetA(const std::string& v) { sA = v; MarkNotInSync(); }
  void SetB(const std::string& v) { sB = v; MarkNotInSync(); }
  const std::string& GetA() const { return sA; }
  const std::string& GetB() const { return sB; }

 protected:
  void doPack(int* npMsgHdrLen) override {
    int idx = 0;
    PutField(sA, idx);
    PutField(sB, idx);
    UpdateLength(idx);
    if (npMsgHdrLen != nullptr) *npMsgHdrLen = idx;
  }
  void doUnpack() override {
    int remaining = BodyLength();
    int idx = 0;
    SetA(TakeField(remaining, idx));
    SetB(TakeField(remaining, idx));
  }

 private:
  std::string sA, sB;
};

}  // namespace voro_test
