#include "NetMessageType.h"

#include <cstddef>

namespace DavAde {
namespace {

struct CodeWord {
  long value;
  const char* word;
};

constexpr CodeWord kReturnWords[] = {
    {ReturnCode::lOK, "OK"},
    {ReturnCode::lNOTLOGGEDIN, "NOT LOGGED IN"},
    {ReturnCode::lUNAUTHORIZED, "UNAUTHORIZED"},
    {ReturnCode::lNO_CONTINUE, "NO CONTINUE"},
    {ReturnCode::lUNAUTH_UDP, "UDP UNAUTHORIZED"},
    {ReturnCode::lOKS2, "SERVICE2 OK"},
    {ReturnCode::lOKS3, "SERVICE3 OK"},
    {ReturnCode::lOKS4, "SERVICE4 OK"},
    {ReturnCode::lREDIRECT, "REDIRECT"},
    {ReturnCode::lOKS5, "SERVICE5 OK"},
    {ReturnCode::lOKS6, "SERVICE6 OK"},
};

constexpr CodeWord kRequestWords[] = {
    {RequestCode::lCONNECT, "CONNECT"},
    {RequestCode::lDISCONNECT, "DISCONNECT"},
    {RequestCode::lUDP_REG, "UDP_REG"},
};

constexpr CodeWord kFunctionWords[] = {
    {Function::lENCODE, "ENCODE"},   {Function::lCAPTION, "CAPTION"},   {Function::lMONITOR, "MONITOR"},
    {Function::lRELAY, "RELAY"},     {Function::lCONTINUE, "CONTINUE"}, {Function::lMARQUEE, "MARQUEE"},
};

constexpr const char* kInvalidWord = "INVALID";

template <size_t N>
long ValueOfWord(const CodeWord (&table)[N], const std::string& word) {
  for (const auto& row : table) {
    if (word == row.word) return row.value;
  }
  return -1;
}

template <size_t N>
const char* WordOfValue(const CodeWord (&table)[N], long value) {
  for (const auto& row : table) {
    if (row.value == value) return row.word;
  }
  return kInvalidWord;
}

}  // namespace

NetMessageType::NetMessageType(const char* chpInMsg, int /*nInMsgLen*/) {
  const auto b = static_cast<unsigned char>(chpInMsg[0]);
  lValue = b == 255 ? lINVALID : static_cast<long>(b);
}

void NetMessageType::ToChars(char* chpOutNetMsgType, int* npOutNetMsgTypeLen) const {
  if (chpOutNetMsgType != nullptr) chpOutNetMsgType[0] = static_cast<char>(lValue & 0xFF);
  if (npOutNetMsgTypeLen != nullptr) *npOutNetMsgTypeLen = 1;
}

ReturnCode::ReturnCode(const std::string& srInName) : lValue(ValueOfWord(kReturnWords, srInName)) {}
void ReturnCode::ToString(std::string& srOutString) const { srOutString = WordOfValue(kReturnWords, lValue); }

RequestCode::RequestCode(const std::string& srInName) : lValue(ValueOfWord(kRequestWords, srInName)) {}
void RequestCode::ToString(std::string& srOutString) const { srOutString = WordOfValue(kRequestWords, lValue); }

Function::Function(const std::string& srInName) : lValue(ValueOfWord(kFunctionWords, srInName)) {}
void Function::ToString(std::string& srOutString) const { srOutString = WordOfValue(kFunctionWords, lValue); }

}  // namespace DavAde
