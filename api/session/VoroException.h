// The failures of the client library. Inside the library they are thrown;
// at the API surface they are caught and handed to the listener inside a
// VoroResponse, so application callbacks never see one thrown.
//
// Every class has one fixed text and no state, so clone() is all a holder
// needs to keep one past the scope it was thrown from.
#pragma once

#include <exception>

#include "VoroExport.h"

namespace VoroAPI {

class VORO_API VoroException : public std::exception {
 public:
  VoroException() = default;
  VoroException(const VoroException&) = default;
  VoroException(VoroException&&) = default;
  VoroException& operator=(const VoroException&) = default;
  VoroException& operator=(VoroException&&) = default;
  ~VoroException() override;
  const char* what() const noexcept override;
  // A new exception of the same most-derived class; the caller owns it.
  virtual VoroException* clone();
};

// A subclass that says more than its base: the application still sees the
// base kind (a socket error, say) and, in what(), what exactly failed.
#define VORO_DECLARE_DERIVED_EXCEPTION(Name, Base) \
  class VORO_API Name : public Base {              \
   public:                                         \
    Name() = default;                              \
    Name(const Name&) = default;                   \
    Name(Name&&) = default;                        \
    Name& operator=(const Name&) = default;        \
    Name& operator=(Name&&) = default;             \
    ~Name() override;                              \
    const char* what() const noexcept override;    \
    VoroException* clone() override;               \
  };

// Each subclass adds nothing but its text.
#define VORO_DECLARE_EXCEPTION(Name) VORO_DECLARE_DERIVED_EXCEPTION(Name, VoroException)

VORO_DECLARE_EXCEPTION(VoroServerUnreachableException)
VORO_DECLARE_EXCEPTION(VoroAlreadyConnectedException)
VORO_DECLARE_EXCEPTION(VoroConnectPendingException)
VORO_DECLARE_EXCEPTION(VoroInvalidAddressException)
VORO_DECLARE_EXCEPTION(VoroSocketException)
VORO_DECLARE_EXCEPTION(VoroIdleTimeoutException)
VORO_DECLARE_EXCEPTION(VoroSuccessException)
VORO_DECLARE_EXCEPTION(VoroUnauthorizedException)
VORO_DECLARE_EXCEPTION(VoroInvalidKeyException)
VORO_DECLARE_EXCEPTION(VoroOperationPendingException)
VORO_DECLARE_EXCEPTION(VoroPermissionDeniedException)
VORO_DECLARE_EXCEPTION(VoroRedirectRequiredException)
VORO_DECLARE_EXCEPTION(VoroInvalidRequestException)
VORO_DECLARE_EXCEPTION(VoroPreemptionException)
VORO_DECLARE_EXCEPTION(VoroForcedLogoutException)
VORO_DECLARE_EXCEPTION(VoroBrokenConnectionException)
VORO_DECLARE_EXCEPTION(VoroNoConnectionException)
VORO_DECLARE_EXCEPTION(VoroThreadException)
VORO_DECLARE_EXCEPTION(VoroRTPSetupException)
VORO_DECLARE_EXCEPTION(VoroRTPSendException)
VORO_DECLARE_EXCEPTION(VoroAudioException)

// Why the TLS handshake of a connect failed.
VORO_DECLARE_DERIVED_EXCEPTION(VoroCertificateUntrustedException, VoroSocketException)
VORO_DECLARE_DERIVED_EXCEPTION(VoroHostNameMismatchException, VoroSocketException)
VORO_DECLARE_DERIVED_EXCEPTION(VoroNotTlsException, VoroSocketException)
// The connection server ended the log-in without a relay ticket: it had
// no relay to offer.
VORO_DECLARE_DERIVED_EXCEPTION(VoroNoRelayException, VoroNoConnectionException)

#undef VORO_DECLARE_DERIVED_EXCEPTION
#undef VORO_DECLARE_EXCEPTION

}  // namespace VoroAPI
