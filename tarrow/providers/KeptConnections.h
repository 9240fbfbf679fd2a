#pragma once
// The connections a recogniser has made and not yet seen end. websocketpp
// gives each connection copies of the endpoint's handlers, which call into
// the recogniser; a recogniser that goes away while a connection still
// closes takes those handlers away first. Not locked: the owner serialises.
// A weak handle keeps the connection's whole allocation (made in one piece
// with its count), so those of ended connections are let go on each add.

#include <cstddef>
#include <vector>
#include <websocketpp/common/connection_hdl.hpp>
#include <websocketpp/connection.hpp>

class KeptConnections {
 public:
  void add(const websocketpp::connection_hdl& hdl) {
    std::vector<websocketpp::connection_hdl> live;
    for (const auto& h : _hdls) {
      if (!h.expired()) live.push_back(h);
    }
    live.push_back(hdl);
    _hdls.swap(live);
  }

  // How many are kept, and how many of those have not ended.
  [[nodiscard]] size_t size() const { return _hdls.size(); }
  [[nodiscard]] size_t alive() const {
    size_t n = 0;
    for (const auto& h : _hdls) n += h.expired() ? 0 : 1;
    return n;
  }

  // Every live connection calls nothing of ours any more.
  template <typename Endpoint>
  void forgetAll(Endpoint& endpoint) {
    for (const auto& h : _hdls) {
      std::error_code ec;
      auto con = endpoint.get_con_from_hdl(h, ec);
      if (!con) continue;
      con->set_open_handler(websocketpp::open_handler());
      con->set_close_handler(websocketpp::close_handler());
      con->set_fail_handler(websocketpp::fail_handler());
      con->set_message_handler(typename Endpoint::connection_type::message_handler());
      con->set_interrupt_handler(websocketpp::interrupt_handler());
      con->set_ping_handler(websocketpp::ping_handler());
      con->set_pong_handler(websocketpp::pong_handler());
      con->set_pong_timeout_handler(websocketpp::pong_timeout_handler());
      con->set_http_handler(websocketpp::http_handler());
      con->set_validate_handler(websocketpp::validate_handler());
    }
    _hdls.clear();
  }

 private:
  std::vector<websocketpp::connection_hdl> _hdls;
};
