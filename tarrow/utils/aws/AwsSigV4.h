#pragma once
// AWS Signature Version 4 as the engine's two AWS clients use it: the
// pre-signed query form of the streaming transcription WebSocket URL and the
// Authorization-header form of the image-analysis JSON POSTs. The steps of
// the algorithm are exposed on their own so that each can be checked apart.
//
// Free of shared state; any thread. The clock reading comes from the caller.
//
// Secrets: the secret key is only key material and never leaves these
// functions. A pre-signed URL is a bearer credential for its validity and a
// canonical request names the key id: callers never print or log either.

#include <cstdint>
#include <ctime>
#include <string>

namespace AwsSigV4 {

inline constexpr const char* kAlgorithm = "AWS4-HMAC-SHA256";
inline constexpr const char* kDefaultRegion = "us-east-1";
inline constexpr uint16_t kDefaultStreamingPort = 8443;
inline constexpr uint16_t kStandardHttpsPort = 443;
inline constexpr const char* kTranscribeService = "transcribe";
inline constexpr const char* kRekognitionService = "rekognition";
inline constexpr const char* kStreamingUri = "/stream-transcription-websocket";
inline constexpr const char* kStreamingExpirySeconds = "300";
inline constexpr const char* kStreamingSampleRate = "16000";
inline constexpr const char* kJsonContentType = "application/x-amz-json-1.1";

// One clock reading in both forms a request needs; always the same UTC day.
struct RequestTime {
  std::string amz_time;   // "%Y%m%dT%H%M%SZ"
  std::string date_only;  // "%Y%m%d"
};
[[nodiscard]] RequestTime formatRequestTime(std::time_t secondsSinceEpoch);

// date "/" region "/" service "/aws4_request".
[[nodiscard]] std::string credentialScope(const std::string& date_only, const std::string& region,
                                          const std::string& service);

// The raw signing key: HMAC chain from "AWS4" + secret over date, region,
// service and "aws4_request".
[[nodiscard]] std::string getSignatureKey(const std::string& secretKey, const std::string& date_stamp,
                                          const std::string& region_name, const std::string& service_name);

// method, URI, query, the header block (each line ending in "\n"), signed
// header names and payload hash, joined by "\n".
[[nodiscard]] std::string canonicalRequest(const std::string& method, const std::string& uri,
                                           const std::string& query, const std::string& canonicalHeaders,
                                           const std::string& signedHeaders, const std::string& payloadHash);

// algorithm, time, scope and the canonical request's hash, joined by "\n".
[[nodiscard]] std::string stringToSign(const std::string& amz_time, const std::string& scope,
                                       const std::string& canonicalRequest);

// Lower-case hex HMAC of the string to sign under the signing key.
[[nodiscard]] std::string signature(const std::string& signingKey, const std::string& stringToSign);

struct Credentials {
  std::string sAccessKeyID;
  std::string sSecretKey;
  // Temporary credentials (a role, single sign-on, an instance profile)
  // carry a session token, signed with the request; empty for none.
  std::string sSessionToken;
};

struct StreamingUrlRequest {
  std::string sRegion = kDefaultRegion;
  std::string sHost;  // endpoint host name, without port
  uint16_t nPort = kDefaultStreamingPort;
  std::string sLanguageCode;
  std::string sVocabulary;  // empty: no custom vocabulary
};

struct PresignedUrl {
  std::string canonicalRequest;
  std::string url;  // https://host:port/stream-transcription-websocket?...
};

// The pre-signed streaming URL, valid for 300 seconds from `now`. The port
// is part of the URL and of the signed host value, unless it is 443. A
// session token goes into the query as "X-Amz-Security-Token", URI-encoded
// and signed.
[[nodiscard]] PresignedUrl presignStreamingUrl(const Credentials& credentials, const StreamingUrlRequest& request,
                                               std::time_t now);

struct SignedPost {
  std::string endpoint;  // https://host/
  std::string amz_time;  // "X-Amz-Date"
  std::string target;    // "X-Amz-Target"
  std::string contentType;
  std::string authorization;  // "Authorization"
  // "X-Amz-Security-Token", signed with the others; empty without a session token.
  std::string securityToken;
  std::string canonicalRequest;
};

// A signed POST of a JSON body to `host` (standard HTTPS port) for an
// operation target such as "RekognitionService.DetectText". A session token
// goes in the header "X-Amz-Security-Token", which is signed.
[[nodiscard]] SignedPost signJsonPost(const Credentials& credentials, const std::string& region,
                                      const std::string& host, const std::string& service,
                                      const std::string& target, const std::string& body, std::time_t now);

}  // namespace AwsSigV4
