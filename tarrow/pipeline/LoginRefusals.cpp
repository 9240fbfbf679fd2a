#include "LoginRefusals.h"

#include "VoroException.h"

namespace {

template <class Kind>
bool IsKind(const VoroAPI::VoroResponse& resp) {
  return resp._pie && dynamic_cast<const Kind*>(resp._pie.get()) != nullptr;
}

}  // namespace

RefusalKind ClassifyRefusal(const VoroAPI::VoroResponse& resp) {
  if (IsKind<VoroAPI::VoroUnauthorizedException>(resp)) return RefusalKind::kCredentials;
  if (IsKind<VoroAPI::VoroInvalidKeyException>(resp)) return RefusalKind::kServerKey;
  if (IsKind<VoroAPI::VoroCertificateUntrustedException>(resp) || IsKind<VoroAPI::VoroHostNameMismatchException>(resp)) {
    return RefusalKind::kCertificate;
  }
  return RefusalKind::kNone;
}

std::string RefusalRemedy(RefusalKind kind) {
  switch (kind) {
    case RefusalKind::kNone:
      return "";
    case RefusalKind::kCredentials:
      return "Check voroco, vorouser (the captioner account) and voropass; the key in pub.key may also not match "
             "the connection server's current key, or the connection server's database may be failing (it then "
             "refuses every log-in).";
    case RefusalKind::kServerKey:
      return "Put the connection server's public key in the working folder as pub.key.";
    case RefusalKind::kCertificate:
      return "The connection server's certificate is not trusted for the name in --server: add its authority to "
             "the system's store, or name a file of authorities in SSL_CERT_FILE.";
  }
  return "";
}

bool RefusalEnds(RefusalKind kind) { return kind == RefusalKind::kServerKey || kind == RefusalKind::kCertificate; }

bool LoginRefusals::Count(RefusalKind kind) {
  if (kind == RefusalKind::kNone) return false;
  ++_nInARow;
  if (!RefusalEnds(kind)) return false;
  ++_nEndingInARow;
  return _nEndingInARow >= kAttempts;
}
