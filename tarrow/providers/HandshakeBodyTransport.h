#pragma once
// The recognisers' WebSocket transport: websocketpp's Asio transport, with
// one change to how the opening handshake's answer is read. websocketpp
// judges the answer as soon as its headers are in, so a refusal whose body
// comes in a later read (a later TLS record, as a service's front end often
// sends it) is logged without the body that says why. Here, when the headers
// of a refusal (any status but 101) are in and its body is not, the read
// goes on until the body has come (as its Content-Length says), up to
// kHandshakeBodyLimit bytes, for at most kHandshakeBodyWaitMillis; then
// websocketpp gets all of it in one read. An accepted handshake and every
// read after the answer pass through unchanged.
//
// Use BodyReadingConfig<websocketpp::config::asio_tls_client> (or the plain
// asio_client) as a client's config. Runs on the connection's I/O thread,
// as websocketpp's own transport does.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <websocketpp/transport/asio/connection.hpp>
#include <websocketpp/transport/asio/endpoint.hpp>

inline constexpr size_t kHandshakeBodyLimit = 4096;
inline constexpr long kHandshakeBodyWaitMillis = 1000;

namespace handshake_body {

// How many body bytes the answer in `head` (headers complete, body bytes
// after them) still lacks; 0 when it is an accepted handshake, when the
// body is all there, or when its size is not said.
inline size_t MissingBodyBytes(const std::string& head, size_t headersEnd) {
  if (head.compare(0, 12, "HTTP/1.1 101") == 0 || head.compare(0, 12, "HTTP/1.0 101") == 0) return 0;
  std::string lower = head.substr(0, headersEnd);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  const unsigned long length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
  const size_t wanted = std::min<size_t>(length, kHandshakeBodyLimit);
  const size_t have = head.size() - headersEnd;
  return have >= wanted ? 0 : wanted - have;
}

}  // namespace handshake_body

template <typename config>
class BodyReadingConnection : public websocketpp::transport::asio::connection<config> {
  using base = websocketpp::transport::asio::connection<config>;

 public:
  using type = BodyReadingConnection<config>;
  using ptr = std::shared_ptr<type>;

  explicit BodyReadingConnection(bool is_server, const websocketpp::lib::shared_ptr<typename config::alog_type>& alog,
                                 const websocketpp::lib::shared_ptr<typename config::elog_type>& elog)
      : base(is_server, alog, elog) {}

 protected:
  void async_read_at_least(size_t num_bytes, char* buf, size_t len, websocketpp::transport::read_handler handler) {
    if (_bAnswerRead) {
      base::async_read_at_least(num_bytes, buf, len, handler);
      return;
    }
    auto self = std::static_pointer_cast<type>(base::get_shared());
    base::async_read_at_least(num_bytes, buf, len,
                              [self, buf, len, handler](const websocketpp::lib::error_code& ec, size_t n) {
                                self->_answerRead(buf, len, handler, ec, n);
                              });
  }

 private:
  void _answerRead(char* buf, size_t len, const websocketpp::transport::read_handler& handler,
                   const websocketpp::lib::error_code& ec, size_t n) {
    if (ec) {
      handler(ec, n);
      return;
    }
    _sAnswer.append(buf, n);
    const size_t headersEnd = _sAnswer.find("\r\n\r\n");
    if (headersEnd == std::string::npos) {
      // websocketpp reads on for the rest of the headers; so do we.
      if (_sAnswer.size() > 16384) _bAnswerRead = true;
      handler(ec, n);
      return;
    }
    _bAnswerRead = true;
    const size_t missing = handshake_body::MissingBodyBytes(_sAnswer, headersEnd + 4);
    if (missing == 0 || n >= len) {
      handler(ec, n);
      return;
    }
    _readBody(buf, len, n, missing, handler);
  }

  // The refusal's body, into `buf` after the `have` bytes already there.
  void _readBody(char* buf, size_t len, size_t have, size_t missing,
                 const websocketpp::transport::read_handler& handler) {
    auto self = std::static_pointer_cast<type>(base::get_shared());
    auto state = std::make_shared<BodyRead>();
    state->have = have;
    state->missing = missing;
    state->handler = handler;
    state->timer = base::set_timer(kHandshakeBodyWaitMillis, [self, state](const websocketpp::lib::error_code& ec) {
      if (ec || state->done) return;
      // What came in time is what is logged.
      state->done = true;
      (void)self->cancel_socket();
      state->handler(websocketpp::lib::error_code(), state->have);
    });
    _readMoreBody(buf, len, state);
  }

  struct BodyRead {
    size_t have = 0;
    size_t missing = 0;
    bool done = false;
    websocketpp::transport::read_handler handler;
    typename base::timer_ptr timer;
  };

  void _readMoreBody(char* buf, size_t len, const std::shared_ptr<BodyRead>& state) {
    auto self = std::static_pointer_cast<type>(base::get_shared());
    base::async_read_at_least(1, buf + state->have, len - state->have,
                              [self, buf, len, state](const websocketpp::lib::error_code& ec, size_t n) {
                                if (state->done) return;
                                state->have += n;
                                state->missing = n >= state->missing ? 0 : state->missing - n;
                                if (!ec && state->missing > 0 && state->have < len) {
                                  self->_readMoreBody(buf, len, state);
                                  return;
                                }
                                // The body is in, or the peer ended it: the
                                // answer as far as it came.
                                state->done = true;
                                if (state->timer) state->timer->cancel();
                                state->handler(websocketpp::lib::error_code(), state->have);
                              });
  }

  bool _bAnswerRead = false;
  std::string _sAnswer;
};

// websocketpp's Asio transport with a connection class of our own in place
// of its own, and a client config that uses it.
template <template <typename> class Connection, typename config>
class AsioEndpointWith : public websocketpp::transport::asio::endpoint<config> {
 public:
  using transport_con_type = Connection<config>;
  using transport_con_ptr = typename transport_con_type::ptr;
};

template <template <typename> class Connection, typename Base>
struct AsioConfigWith : public Base {
  using type = AsioConfigWith<Connection, Base>;
  using transport_type = AsioEndpointWith<Connection, typename Base::transport_config>;
};

template <typename Base>
using BodyReadingConfig = AsioConfigWith<BodyReadingConnection, Base>;
