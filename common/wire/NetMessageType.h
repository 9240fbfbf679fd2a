// The numbers every wire message carries: the message type (header byte 0)
// and the three code words that travel inside bodies as upper-case text.
// Plain values; none of their operations fails: unknown input reads as -1.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>

#include "VoroExport.h"

namespace DavAde {

class VORO_API NetMessageType {
 public:
  enum : long {
    lINVALID = -1,
    lRESPONSE = 0,
    lLOGIN = 1,
    lLOGOUT = 2,
    lCHAT = 3,
    lCAPTION = 5,
    lCAP_COMMAND = 6,
    lENC_RESPONSE = 7,
    lACC_CMD = 8,
    lACC_RESP = 9,
    lCAP_CTL = 10,
    lCAP_RESP = 11,
    lHEARTBEAT = 12,
    lENC_STATUS = 13,
    lCHALLENGE = 14,
    lCONN_ORDER = 15,
    lCONN_CONF = 16,
    lROUTE_UPDATE = 17,
    lLOST_CONN = 18,
    lREL_CONN = 19,
    lTICK_REQ = 20,
    lREPLICA_UPDATE = 21,
    lREPLICA_ACK = 22,
    lINTEREST_UPDATE = 23,
    lRELAY_IDENTIFY = 24,
    lVIDEO_FEEDBACK = 65,
    lAUD_CONF = 97,
    lVERSION_A = 98,
    lSERVER_LIST = 99,
    lLISTEN = 101,
    lMULTI_AC_RESP = 102,
    lAC_LIST_RESP = 103,
    lAC_INFO_RESP = 104,
    lEVENTCODE_RESP = 105,
    lPREMIUM_RESP = 106,
    lPROXY_CONNECT = 107,
    lREDIRECT_REQ = 108,
    lSTATUS_PUSH = 109,
    lPEER_TRIGGER = 129,
    lMULTILANGCAP_COMMAND = 160,
    lAUDIO_CONTRIBUTION = 161,
    lMULTILANGENC_RESPONSE = 192,
    lENCODER_TRIGGER = 193,
    lREL_PORT = 225,
    lVERSION_Q = 226,
    lMULTI_AC_CTL = 227,
    lAC_LIST_REQ = 228,
    lAC_INFO_REQ = 229,
    lEVENTCODE_REQ = 230,
    lPREMIUM_REQ = 231,
    lSTATUS_POST = 232,
  };

  // Routing groups: the top three bits of a type id.
  enum : long {
    lGROUP_LOW = 0x00,
    lGROUP_VIDEO = 0x40,
    lGROUP_SERVER_ANSWER = 0x60,
    lGROUP_PEER = 0x80,
    lGROUP_CAPTION = 0xA0,
    lGROUP_ENCODER = 0xC0,
    lGROUP_SERVER_REQUEST = 0xE0,
  };

  NetMessageType() = default;
  NetMessageType(long lInValue) : lValue(lInValue) {}  // NOLINT: implicit by design
  // The type of a raw message from its first byte; 255 reads as -1.
  NetMessageType(const char* chpInMsg, int nInMsgLen);

  void ToChars(char* chpOutNetMsgType, int* npOutNetMsgTypeLen) const;
  long Group() const { return lValue & 0xE0; }

  long lValue = lINVALID;
};

inline bool operator==(const NetMessageType& a, const NetMessageType& b) { return a.lValue == b.lValue; }
inline bool operator!=(const NetMessageType& a, const NetMessageType& b) { return a.lValue != b.lValue; }
inline bool operator==(const NetMessageType& a, long b) { return a.lValue == b; }
inline bool operator!=(const NetMessageType& a, long b) { return a.lValue != b; }

// One row of a code word's table: the value and its word on the wire.
struct CodeWordRow {
  long value;
  const char* word;
};

// The value of `word` in the table, or -1; the word of `value`, or "INVALID".
[[nodiscard]] VORO_API long ValueOfCodeWord(const CodeWordRow* table, std::size_t rows, const std::string& word);
[[nodiscard]] VORO_API const char* WordOfCodeValue(const CodeWordRow* table, std::size_t rows, long value);

// A code word: a plain value read from and written as its word in
// Derived::kWords.
template <typename Derived>
class CodeWord {
 public:
  CodeWord() = default;
  CodeWord(long lInValue) : lValue(lInValue) {}  // NOLINT: implicit by design
  explicit CodeWord(const std::string& srInName)
      : lValue(ValueOfCodeWord(Derived::kWords, std::size(Derived::kWords), srInName)) {}
  void ToString(std::string& srOutString) const {
    srOutString = WordOfCodeValue(Derived::kWords, std::size(Derived::kWords), lValue);
  }

  friend bool operator==(const Derived& a, const Derived& b) { return a.lValue == b.lValue; }
  friend bool operator!=(const Derived& a, const Derived& b) { return a.lValue != b.lValue; }

  long lValue = -1;
};

class VORO_API ReturnCode : public CodeWord<ReturnCode> {
 public:
  enum : long {
    lINVALID = -1,
    lOK = 0,
    lNOTLOGGEDIN = 1,
    lUNAUTHORIZED = 2,
    lNO_CONTINUE = 3,
    lUNAUTH_UDP = 4,
    lOKS2 = 5,
    lOKS3 = 6,
    lOKS4 = 7,
    lREDIRECT = 8,
    lOKS5 = 9,
    lOKS6 = 10,
  };
  using CodeWord::CodeWord;
  static const CodeWordRow kWords[11];
};

class VORO_API RequestCode : public CodeWord<RequestCode> {
 public:
  enum : long {
    lINVALID = -1,
    lCONNECT = 0,
    lDISCONNECT = 1,
    lUDP_REG = 2,
  };
  using CodeWord::CodeWord;
  int ToInt() const { return static_cast<int>(lValue); }
  static const CodeWordRow kWords[3];
};

class VORO_API Function : public CodeWord<Function> {
 public:
  enum : long {
    lINVALID = -1,
    lENCODE = 1,
    lCAPTION = 2,
    lMONITOR = 4,
    lRELAY = 5,
    lCONTINUE = 6,
    lMARQUEE = 7,
    // Values only: they have no word and cross the wire as "INVALID".
    lTELNET_PROXY = 8,
    lDIALUP_PROXY = 9,
    lQUILLON_PROXY = 10,
  };
  using CodeWord::CodeWord;
  static const CodeWordRow kWords[6];
};

}  // namespace DavAde
