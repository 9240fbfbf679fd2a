#include "AwsSigV4.h"

#include <array>

#include "AwsCrypto.h"
#include "HttpsUrl.h"

namespace AwsSigV4 {

namespace {

std::string formatUtc(const std::tm& utc, const char* format) {
  std::array<char, 128> buffer{};
  const size_t n = std::strftime(buffer.data(), buffer.size(), format, &utc);
  return std::string(buffer.data(), n);
}

// The scope as a query value: its separators percent-encoded.
std::string encodeScopeSeparators(const std::string& scope) {
  std::string out;
  for (const char c : scope) {
    if (c == '/') {
      out += "%2F";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

RequestTime formatRequestTime(std::time_t secondsSinceEpoch) {
  std::tm utc{};
  gmtime_r(&secondsSinceEpoch, &utc);
  return {formatUtc(utc, "%Y%m%dT%H%M%SZ"), formatUtc(utc, "%Y%m%d")};
}

std::string credentialScope(const std::string& date_only, const std::string& region, const std::string& service) {
  return date_only + "/" + region + "/" + service + "/" + "aws4_request";
}

std::string getSignatureKey(const std::string& secretKey, const std::string& date_stamp,
                            const std::string& region_name, const std::string& service_name) {
  const std::string sInitialKey = "AWS4" + secretKey;
  const std::string sWithDate = openssl_hmac_sign(sInitialKey, date_stamp);
  const std::string sWithRegion = openssl_hmac_sign(sWithDate, region_name);
  const std::string sWithService = openssl_hmac_sign(sWithRegion, service_name);
  return openssl_hmac_sign(sWithService, "aws4_request");
}

std::string canonicalRequest(const std::string& method, const std::string& uri, const std::string& query,
                             const std::string& canonicalHeaders, const std::string& signedHeaders,
                             const std::string& payloadHash) {
  return method + "\n" + uri + "\n" + query + "\n" + canonicalHeaders + "\n" + signedHeaders + "\n" + payloadHash;
}

std::string stringToSign(const std::string& amz_time, const std::string& scope,
                         const std::string& canonicalRequest) {
  return std::string(kAlgorithm) + "\n" + amz_time + "\n" + scope + "\n" + openssl_sha256_hash(canonicalRequest);
}

std::string signature(const std::string& signingKey, const std::string& stringToSign) {
  return hex_digest(openssl_hmac_sign(signingKey, stringToSign));
}

PresignedUrl presignStreamingUrl(const Credentials& credentials, const StreamingUrlRequest& request,
                                 std::time_t now) {
  const RequestTime t = formatRequestTime(now);
  // The WebSocket client's Host header leaves out the standard HTTPS port,
  // and the service checks the signature against that header.
  const std::string host =
      request.nPort == kStandardHttpsPort ? request.sHost : request.sHost + ":" + std::to_string(request.nPort);
  const std::string endpoint = "https://" + host;
  const std::string canonical_headers = "host:" + host + "\n";
  const std::string signed_headers = "host";
  const std::string scope = credentialScope(t.date_only, request.sRegion, kTranscribeService);

  // Keys in byte order, as a canonical query must be; values as they are.
  std::string query;
  query += std::string("X-Amz-Algorithm=") + kAlgorithm;
  query += "&X-Amz-Credential=" + credentials.sAccessKeyID + "%2F" + encodeScopeSeparators(scope);
  query += "&X-Amz-Date=" + t.amz_time;
  query += std::string("&X-Amz-Expires=") + kStreamingExpirySeconds;
  if (!credentials.sSessionToken.empty()) {
    // A token holds "/", "+" and "=": encoded as the canonical query wants.
    query += "&X-Amz-Security-Token=" + percentEncode(credentials.sSessionToken);
  }
  query += "&X-Amz-SignedHeaders=" + signed_headers;
  query += "&language-code=" + request.sLanguageCode;
  query += std::string("&media-encoding=pcm&sample-rate=") + kStreamingSampleRate;
  if (!request.sVocabulary.empty()) {
    query += "&vocabulary-name=" + request.sVocabulary;
  }

  PresignedUrl out;
  out.canonicalRequest = canonicalRequest("GET", kStreamingUri, query, canonical_headers, signed_headers,
                                          openssl_sha256_hash(""));
  const std::string key = getSignatureKey(credentials.sSecretKey, t.date_only, request.sRegion, kTranscribeService);
  query += "&X-Amz-Signature=" + signature(key, stringToSign(t.amz_time, scope, out.canonicalRequest));
  out.url = endpoint + kStreamingUri + "?" + query;
  return out;
}

SignedPost signJsonPost(const Credentials& credentials, const std::string& region, const std::string& host,
                        const std::string& service, const std::string& target, const std::string& body,
                        std::time_t now) {
  const RequestTime t = formatRequestTime(now);
  SignedPost out;
  out.endpoint = "https://" + host + "/";
  out.amz_time = t.amz_time;
  out.target = target;
  out.contentType = kJsonContentType;
  out.securityToken = credentials.sSessionToken;
  const bool bToken = !out.securityToken.empty();
  const std::string canonical_headers =
      "content-type:" + out.contentType + "\n" + "host:" + host + "\n" + "x-amz-date:" + t.amz_time + "\n" +
      (bToken ? "x-amz-security-token:" + out.securityToken + "\n" : std::string()) + "x-amz-target:" + target + "\n";
  const std::string signed_headers =
      bToken ? "content-type;host;x-amz-date;x-amz-security-token;x-amz-target" : "content-type;host;x-amz-date;x-amz-target";
  out.canonicalRequest =
      canonicalRequest("POST", "/", "", canonical_headers, signed_headers, openssl_sha256_hash(body));
  const std::string scope = credentialScope(t.date_only, region, service);
  const std::string key = getSignatureKey(credentials.sSecretKey, t.date_only, region, service);
  out.authorization = std::string(kAlgorithm) + " " + "Credential=" + credentials.sAccessKeyID + "/" + scope +
                      ", " + "SignedHeaders=" + signed_headers + ", " +
                      "Signature=" + signature(key, stringToSign(t.amz_time, scope, out.canonicalRequest));
  return out;
}

}  // namespace AwsSigV4
