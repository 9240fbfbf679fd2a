#include "VoroResponse.h"

namespace VoroAPI {

VoroResponse::VoroResponse(bool bInSuccess, VoroException* exception) : _bSuccess(bInSuccess) {
  if (exception != nullptr) _pie.reset(exception->clone());
}

VoroResponse::VoroResponse() = default;

VoroResponse* VoroResponse::Copy() { return new VoroResponse(_bSuccess, _pie.get()); }

VoroException& VoroResponse::GetException() { return *_pie; }

}  // namespace VoroAPI
