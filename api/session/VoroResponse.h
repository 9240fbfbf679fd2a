// What listener callbacks receive: the outcome of an operation (a success
// flag and the exception that says why) and the bytes of an event.
// Plain values; copies may cross threads (the shared count is atomic).
#pragma once

#include <memory>
#include <string>

#include "VoroException.h"
#include "VoroExport.h"

namespace VoroAPI {

class VORO_API VoroResponse {
 public:
  // Keeps a clone of exception (when not null); the caller keeps its own.
  VoroResponse(bool bInSuccess, VoroException* exception);
  VoroResponse();

  // A new response with a fresh clone of the carried exception; caller owns it.
  VoroResponse* Copy();
  bool bSuccess() const { return _bSuccess; }
  // Only on a response that carries an exception (every one the library makes).
  VoroException& GetException();

  bool _bSuccess = false;
  std::shared_ptr<VoroException> _pie;
};

class VORO_API VoroData {
 public:
  explicit VoroData(std::string sInitData) : sMsgData(std::move(sInitData)) {}
  VoroData() = default;
  std::string GetDataStr() const { return sMsgData; }

  std::string sMsgData;
};

}  // namespace VoroAPI
