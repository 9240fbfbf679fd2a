#include "WatsonToken.h"

#include <json/reader.h>
#include <json/value.h>

#include <memory>

#include "AsrClock.h"
#include "HttpsUrl.h"
#include "LogPrint.h"

namespace {

constexpr char kAccessToken[] = "access_token";

// RFC 6750 allows fewer bytes; this keeps out only what could break a header.
bool IsHeaderSafe(const std::string& token) {
  for (char c : token) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
  }
  return true;
}

}  // namespace

WatsonToken::WatsonToken(boost::asio::io_context& ioc, HttpsClient::Options options) : _client(ioc, std::move(options)) {}

bool WatsonToken::isFresh(ptime now) const {
  if (_sToken.empty() || _ptTokenAge.is_special() || now.is_special()) return false;
  return (now - _ptTokenAge).total_seconds() <= kMaxAgeSeconds;
}

bool WatsonToken::renew(Done done) {
  if (_sHost.empty()) {
    VoroAPI::log->printToLog("WWS: no token service host is set; cannot obtain a token\n");
    return false;
  }
  return _client.start(buildRequest(_sHost, _sApiKey),
                       [this, done = std::move(done)](const HttpsResponse& response) { _handleAnswer(response, done); });
}

HttpsRequest WatsonToken::buildRequest(const std::string& sHost, const std::string& sApiKey) {
  HttpsRequest request;
  request.method = "POST";
  request.url = "https://" + sHost + kTokenPath;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = "grant_type=" + percentEncode(kGrantType) + "&apikey=" + percentEncode(sApiKey);
  return request;
}

WatsonToken::Answer WatsonToken::readAnswer(const std::string& sBody, std::string& sToken) {
  Json::Value root;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  if (!reader->parse(sBody.data(), sBody.data() + sBody.size(), &root, &errors)) return Answer::kNotJson;
  const Json::Value* token = root.isObject() ? root.find(kAccessToken, kAccessToken + sizeof kAccessToken - 1) : nullptr;
  if (token == nullptr || !token->isString() || token->asString().empty()) return Answer::kNoToken;
  if (!IsHeaderSafe(token->asString())) return Answer::kUnusable;
  sToken = token->asString();
  return Answer::kToken;
}

void WatsonToken::_handleAnswer(const HttpsResponse& response, const Done& done) {
  bool bRenewed = false;
  _nLastStatus = response.answered() ? response.status : 0;
  _bKeyRefused = response.answered() && (response.status == 400 || response.status == 401 || response.status == 403);
  if (!response.answered()) {
    VoroAPI::log->printToLog("WWS: token request failed: %s\n", response.describe().c_str());
  } else if (!response.succeeded()) {
    // The body is not logged: a service may echo what it was sent.
    VoroAPI::log->printToLog("WWS: token service answered %s\n", response.describe().c_str());
  } else {
    std::string token;
    switch (readAnswer(response.body, token)) {
      case Answer::kToken:
        _sToken = std::move(token);
        _ptTokenAge = AsrClock::current().now();
        bRenewed = true;
        break;
      case Answer::kNotJson:
        VoroAPI::log->printToLog("WSS: failed to parse OAUTH token message\n");
        break;
      case Answer::kNoToken:
        VoroAPI::log->printToLog("WSS: Unexpected JSON format of OAUTH token\n");
        break;
      case Answer::kUnusable:
        VoroAPI::log->printToLog("WSS: the OAUTH token holds bytes that cannot be sent in a header\n");
        break;
    }
  }
  if (done) done(bRenewed);
}
