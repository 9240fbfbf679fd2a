#pragma once
// The bearer token of the Watson speech service: obtained from the token
// service by an HTTPS POST of the API key, on the I/O context and under a
// time-out, and renewed once it is older than 55 minutes. Neither the key
// nor the token is ever written to a log line.
//
// I/O thread only; renew's completion runs there too, never from inside
// renew.

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <functional>
#include <string>

#include "HttpsClient.h"

class WatsonToken {
 public:
  using ptime = boost::posix_time::ptime;
  using Done = std::function<void(bool bRenewed)>;

  // A token this old (to the second) is still used; one a second older is not.
  static constexpr long kMaxAgeSeconds = 55 * 60;
  static constexpr const char* kTokenPath = "/identity/token";
  static constexpr const char* kGrantType = "urn:ibm:params:oauth:grant-type:apikey";

  enum class Answer {
    kToken,     // the token was read
    kNotJson,   // the body is no JSON
    kNoToken,   // no "access_token", or an empty one
    kUnusable,  // a token that cannot travel in a request header
  };

  WatsonToken(boost::asio::io_context& ioc, HttpsClient::Options options);

  // "host[:port]" of the token service, without a scheme.
  void setServiceHost(std::string sHost) { _sHost = std::move(sHost); }
  void setApiKey(std::string sApiKey) { _sApiKey = std::move(sApiKey); }

  [[nodiscard]] bool isFresh(ptime now) const;
  [[nodiscard]] const std::string& value() const { return _sToken; }
  [[nodiscard]] ptime obtainedAt() const { return _ptTokenAge; }
  [[nodiscard]] bool renewing() const { return _client.busy(); }
  // The last answer refused the key itself (400, 401 or 403 from the token
  // service): asking again does not help.
  [[nodiscard]] bool keyRefused() const { return _bKeyRefused; }
  [[nodiscard]] unsigned lastStatus() const { return _nLastStatus; }

  // Starts one request; `done` learns whether a token was stored. False
  // (logged, `done` dropped) when no request can be made: no service host,
  // or one already in flight.
  bool renew(Done done);
  // Drops the request in flight; its `done` is not called.
  void cancel() { _client.cancel(); }

  // The request for a key: the form body with each value percent-encoded.
  [[nodiscard]] static HttpsRequest buildRequest(const std::string& sHost, const std::string& sApiKey);
  [[nodiscard]] static Answer readAnswer(const std::string& sBody, std::string& sToken);

 private:
  void _handleAnswer(const HttpsResponse& response, const Done& done);

  HttpsClient _client;
  std::string _sHost;
  std::string _sApiKey;
  std::string _sToken;
  ptime _ptTokenAge;
  bool _bKeyRefused = false;
  unsigned _nLastStatus = 0;
};
