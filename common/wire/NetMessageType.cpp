#include "NetMessageType.h"

#include <cstddef>

namespace DavAde {
const CodeWordRow ReturnCode::kWords[11] = {
    {lOK, "OK"},
    {lNOTLOGGEDIN, "NOT LOGGED IN"},
    {lUNAUTHORIZED, "UNAUTHORIZED"},
    {lNO_CONTINUE, "NO CONTINUE"},
    {lUNAUTH_UDP, "UDP UNAUTHORIZED"},
    {lOKS2, "SERVICE2 OK"},
    {lOKS3, "SERVICE3 OK"},
    {lOKS4, "SERVICE4 OK"},
    {lREDIRECT, "REDIRECT"},
    {lOKS5, "SERVICE5 OK"},
    {lOKS6, "SERVICE6 OK"},
};

const CodeWordRow RequestCode::kWords[3] = {
    {lCONNECT, "CONNECT"},
    {lDISCONNECT, "DISCONNECT"},
    {lUDP_REG, "UDP_REG"},
};

const CodeWordRow Function::kWords[6] = {
    {lENCODE, "ENCODE"}, {lCAPTION, "CAPTION"},   {lMONITOR, "MONITOR"},
    {lRELAY, "RELAY"},   {lCONTINUE, "CONTINUE"}, {lMARQUEE, "MARQUEE"},
};

long ValueOfCodeWord(const CodeWordRow* table, std::size_t rows, const std::string& word) {
  for (std::size_t i = 0; i < rows; ++i) {
    if (word == table[i].word) return table[i].value;
  }
  return -1;
}

const char* WordOfCodeValue(const CodeWordRow* table, std::size_t rows, long value) {
  for (std::size_t i = 0; i < rows; ++i) {
    if (table[i].value == value) return table[i].word;
  }
  return "INVALID";
}

NetMessageType::NetMessageType(const char* chpInMsg, int /*nInMsgLen*/) {
  const auto b = static_cast<unsigned char>(chpInMsg[0]);
  lValue = b == 255 ? lINVALID : static_cast<long>(b);
}

void NetMessageType::ToChars(char* chpOutNetMsgType, int* npOutNetMsgTypeLen) const {
  if (chpOutNetMsgType != nullptr) chpOutNetMsgType[0] = static_cast<char>(lValue & 0xFF);
  if (npOutNetMsgTypeLen != nullptr) *npOutNetMsgTypeLen = 1;
}

}  // namespace DavAde
