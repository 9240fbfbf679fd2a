#pragma once
// The on-premises recogniser's WebSocket transport: the handshake-body
// transport (HandshakeBodyTransport.h) on a plain socket, whose writes a
// thread besides the connection's I/O thread may make. An audio frame every
// 20 ms posted to the I/O thread woke it for nothing but the write; here the
// audio thread writes its frame to the socket itself, when nothing else is
// being written, and the I/O thread sleeps on.
//
// One writer per connection keeps the stream whole: every write, the
// caller's frames and websocketpp's own (the handshake, text messages,
// pongs, the close), goes out in the order it was given, never two at once.
// A frame the socket does not take whole at once, or that comes while
// another write is under way, waits its turn and goes out on the I/O thread.
//
// writeFrame works from the moment the I/O thread calls openCallerWrites
// (the connection is open) until the close frame is given to the socket, a
// write fails, or the connection shuts down; outside that it refuses the
// frame (invalid_state), and the caller sees a failed write at once. Use
// SharedWriteConfig<websocketpp::config::asio_client> as a client's config.

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>
#include <websocketpp/error.hpp>
#include <websocketpp/frame.hpp>
#include <websocketpp/transport/asio/security/none.hpp>

#include "HandshakeBodyTransport.h"

template <typename config>
class SharedWriteConnection : public BodyReadingConnection<config> {
  using base = BodyReadingConnection<config>;
  using asio_base = websocketpp::transport::asio::connection<config>;
  // Frames go to the socket's descriptor: a TLS socket would need its
  // record layer, which only the I/O thread may drive.
  static_assert(std::is_same<typename config::socket_type, websocketpp::transport::asio::basic_socket::endpoint>::value,
                "caller writes need a plain socket");

 public:
  using type = SharedWriteConnection<config>;
  using ptr = std::shared_ptr<type>;

  using base::base;

  // I/O thread, once the connection is open: writeFrame may be called.
  void openCallerWrites() {
    std::lock_guard<std::mutex> lock(_writeMutex);
    if (_fd >= 0 && !_bCloseGiven && !_bFailed) _bCallerWrites = true;
  }

  // Any thread: one whole frame (header and payload), after every write
  // given before it. No error once it is written or waits its turn; the
  // bytes are copied only when it waits.
  websocketpp::lib::error_code writeFrame(const char* data, size_t len) {
    std::unique_lock<std::mutex> lock(_writeMutex);
    if (!_bCallerWrites) return websocketpp::error::make_error_code(websocketpp::error::invalid_state);
    if (_bBusy) {
      _queue.push_back(Write{std::string(data, len), {}, {}});
      return {};
    }
    size_t sent = 0;
    while (sent < len) {
      const ssize_t n = ::send(_fd, data + sent, len - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        const std::error_code ec(errno, std::system_category());
        _bCallerWrites = false;
        _bFailed = true;
        return ec;
      }
      break;
    }
    if (sent == len) return {};
    // The socket is full: the rest goes out on the I/O thread, and every
    // write given meanwhile waits behind it.
    _bBusy = true;
    _queue.push_front(Write{std::string(data + sent, len - sent), {}, {}});
    lock.unlock();
    auto self = std::static_pointer_cast<type>(asio_base::get_shared());
    (void)asio_base::dispatch([self] { self->_passTurn({}); });
    return {};
  }
  websocketpp::lib::error_code writeFrame(const std::string& frame) { return writeFrame(frame.data(), frame.size()); }

 protected:
  // websocketpp's own writes, in the order it makes them.
  void async_write(const char* buf, size_t len, websocketpp::transport::write_handler handler) {
    _giveWrite(Write{{}, {websocketpp::transport::buffer(buf, len)}, std::move(handler)});
  }
  void async_write(const std::vector<websocketpp::transport::buffer>& bufs,
                   websocketpp::transport::write_handler handler) {
    _giveWrite(Write{{}, bufs, std::move(handler)});
  }
  void async_shutdown(websocketpp::transport::shutdown_handler callback) {
    {
      std::lock_guard<std::mutex> lock(_writeMutex);
      _bCallerWrites = false;
    }
    asio_base::async_shutdown(std::move(callback));
  }

 private:
  // A caller's bytes (frame), or websocketpp's buffers with its handler.
  struct Write {
    std::string frame;
    std::vector<websocketpp::transport::buffer> bufs;
    websocketpp::transport::write_handler handler;
  };

  // websocketpp lays a write out as header and payload buffers, a pair for
  // each message.
  static bool _carriesClose(const std::vector<websocketpp::transport::buffer>& bufs) {
    for (size_t i = 0; i < bufs.size(); i += 2) {
      if (bufs[i].len > 0 && (static_cast<unsigned char>(bufs[i].buf[0]) & 0x0f) == websocketpp::frame::opcode::close) {
        return true;
      }
    }
    return false;
  }

  // I/O thread.
  void _giveWrite(Write write) {
    std::unique_lock<std::mutex> lock(_writeMutex);
    // The socket is connected before websocketpp's first write (the
    // handshake), and its descriptor stays open while the connection lives.
    if (_fd < 0) _fd = asio_base::get_socket().native_handle();
    // After a close frame, no data frame may follow it.
    if (_carriesClose(write.bufs)) {
      _bCloseGiven = true;
      _bCallerWrites = false;
    }
    if (_bBusy) {
      _queue.push_back(std::move(write));
      return;
    }
    _bBusy = true;
    lock.unlock();
    _start(std::move(write));
  }

  // I/O thread, holding the turn (_bBusy), one write at a time.
  void _start(Write write) {
    auto self = std::static_pointer_cast<type>(asio_base::get_shared());
    if (write.handler) {
      auto handler = std::move(write.handler);
      asio_base::async_write(write.bufs, [self, handler](const websocketpp::lib::error_code& ec) {
        self->_passTurn(ec);
        handler(ec);
      });
      return;
    }
    auto frame = std::make_shared<std::string>(std::move(write.frame));
    asio_base::async_write(frame->data(), frame->size(),
                           [self, frame](const websocketpp::lib::error_code& ec) { self->_passTurn(ec); });
  }

  // I/O thread, holding the turn: the write before ended (`ec`); the next
  // waiting one starts, or the turn is free. Under one lock, so that no
  // caller writes past a waiting write.
  void _passTurn(const websocketpp::lib::error_code& ec) {
    std::unique_lock<std::mutex> lock(_writeMutex);
    if (ec) {
      _bCallerWrites = false;
      _bFailed = true;
    }
    while (!_queue.empty()) {
      Write next = std::move(_queue.front());
      _queue.pop_front();
      // After a failed write the caller's frames are dropped; websocketpp's
      // go on, to fail as theirs would and end the connection.
      if (!next.handler && _bFailed) continue;
      lock.unlock();
      _start(std::move(next));
      return;
    }
    _bBusy = false;
  }

  std::mutex _writeMutex;
  int _fd = -1;
  bool _bCallerWrites = false;
  bool _bCloseGiven = false;
  bool _bFailed = false;
  // A write is under way (on the socket's descriptor or in Asio).
  bool _bBusy = false;
  std::deque<Write> _queue;
};

template <typename Base>
using SharedWriteConfig = AsioConfigWith<SharedWriteConnection, Base>;
