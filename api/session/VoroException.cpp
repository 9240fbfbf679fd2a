#include "VoroException.h"

namespace VoroAPI {

VoroException::~VoroException() = default;
const char* VoroException::what() const noexcept { return "Voro Error"; }
VoroException* VoroException::clone() { return new VoroException(*this); }

#define VORO_DEFINE_EXCEPTION(Name, text)                      \
  Name::~Name() = default;                                     \
  const char* Name::what() const noexcept { return text; }     \
  VoroException* Name::clone() { return new Name(*this); }

VORO_DEFINE_EXCEPTION(VoroServerUnreachableException, "Could not reach the remote Voro server.")
VORO_DEFINE_EXCEPTION(VoroAlreadyConnectedException, "There is already an open connection to the Voro server.")
VORO_DEFINE_EXCEPTION(VoroConnectPendingException, "There is already a connection pending to the Voro server.")
VORO_DEFINE_EXCEPTION(VoroInvalidAddressException, "Invalid address to Voro server.")
VORO_DEFINE_EXCEPTION(VoroSocketException, "Voro socket library error.")
VORO_DEFINE_EXCEPTION(VoroIdleTimeoutException, "Connection to the Voro server timed out.")
VORO_DEFINE_EXCEPTION(VoroSuccessException, "Voro operation successful.")
VORO_DEFINE_EXCEPTION(VoroUnauthorizedException, "Voro server has rejected the provided login credentials.")
VORO_DEFINE_EXCEPTION(VoroInvalidKeyException, "Voro server public encryption key not found.")
VORO_DEFINE_EXCEPTION(VoroOperationPendingException, "Voro operations with server pending. Try again later.")
VORO_DEFINE_EXCEPTION(VoroPermissionDeniedException, "Permission denied at Voro server.")
VORO_DEFINE_EXCEPTION(VoroRedirectRequiredException, "Redirect required to access this resource.")
VORO_DEFINE_EXCEPTION(VoroInvalidRequestException, "This request is invalid. Check your connection state.")
VORO_DEFINE_EXCEPTION(VoroPreemptionException, "You have been preempted by another Voro user.")
VORO_DEFINE_EXCEPTION(VoroForcedLogoutException,
                      "The Voro server requested that you log out. This most likely means that another client "
                      "logged in with your username.")
VORO_DEFINE_EXCEPTION(VoroBrokenConnectionException, "Broken connection to Voro server.")
VORO_DEFINE_EXCEPTION(VoroNoConnectionException, "No connection available to the Voro server.")
VORO_DEFINE_EXCEPTION(VoroThreadException, "Voro thread library error.")
VORO_DEFINE_EXCEPTION(VoroRTPSetupException, "Error setting up RTP audio channel")
VORO_DEFINE_EXCEPTION(VoroRTPSendException, "Error sending RTP data")
VORO_DEFINE_EXCEPTION(VoroAudioException, "Error in audio processing")
VORO_DEFINE_EXCEPTION(VoroCertificateUntrustedException,
                      "Voro socket library error: the server's certificate is not trusted.")
VORO_DEFINE_EXCEPTION(VoroHostNameMismatchException,
                      "Voro socket library error: the server's certificate does not name the server.")
VORO_DEFINE_EXCEPTION(VoroNotTlsException,
                      "Voro socket library error: the server did not answer in TLS (a plain port?).")
VORO_DEFINE_EXCEPTION(VoroNoRelayException,
                      "The Voro server ended the log-in without a relay ticket: it may have no relay server to offer.")

}  // namespace VoroAPI
