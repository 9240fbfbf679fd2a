#pragma once
// Binary frames of a WebSocket client, prepared before websocketpp sees
// them. Every frame a client sends is masked (RFC 6455 §5.3); websocketpp
// masks a byte at a time, which for an audio frame every 20 ms costs more
// than the rest of sending it. Here the payload is masked a word at a time
// and handed over as a prepared message, which websocketpp writes as it is.
//
// SendMaskedBinary is called on the thread that runs the connection's I/O
// context; MaskedBinaryFrame on any.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <websocketpp/common/connection_hdl.hpp>
#include <websocketpp/concurrency/basic.hpp>
#include <websocketpp/error.hpp>
#include <websocketpp/frame.hpp>
#include <websocketpp/random/random_device.hpp>

// out[i] = in[i] ^ key[i % 4] for the `len` bytes; out may be in.
void MaskWebSocketPayload(const char* in, size_t len, const uint8_t (&key)[4], char* out);

// Masking keys from a strong source: OpenSSL's generator, drawn a block at
// a time, for a key per audio frame costs a hardware random instruction
// each from the system's own device. Any thread.
class WebSocketMaskingKeys {
 public:
  [[nodiscard]] websocketpp::frame::masking_key_type next();

 private:
  static constexpr size_t kBlockKeys = 256;
  std::mutex _mutex;
  uint32_t _keys[kBlockKeys] = {};
  size_t _next = kBlockKeys;
  websocketpp::random::random_device::int_generator<uint32_t, websocketpp::concurrency::basic> _device;
};

// One final binary frame of `len` bytes at `data`, header and masked
// payload, as it goes on the wire.
[[nodiscard]] std::string MaskedBinaryFrame(const char* data, size_t len, WebSocketMaskingKeys& keys);
// The same frame in *frame, whose storage is kept: a sender that reuses one
// string allocates nothing for each frame.
void MaskBinaryFrameInto(const char* data, size_t len, WebSocketMaskingKeys& keys, std::string* frame);

// Sends `data` as one final binary frame on the client's connection `hdl`;
// the error websocketpp's own send would give (a connection gone or not
// open).
template <typename Client>
websocketpp::lib::error_code SendMaskedBinary(Client& client, websocketpp::connection_hdl hdl, const std::string& data,
                                              WebSocketMaskingKeys& keys) {
  websocketpp::lib::error_code ec;
  const auto con = client.get_con_from_hdl(hdl, ec);
  if (!con) return ec;
  const auto msg = con->get_message(websocketpp::frame::opcode::binary, data.size());
  if (!msg) return websocketpp::error::make_error_code(websocketpp::error::no_outgoing_buffers);
  const websocketpp::frame::masking_key_type key = keys.next();
  msg->set_header(websocketpp::frame::prepare_header(
      websocketpp::frame::basic_header(websocketpp::frame::opcode::binary, data.size(), true, true),
      websocketpp::frame::extended_header(data.size(), key.i)));
  std::string& payload = msg->get_raw_payload();
  payload.resize(data.size());
  MaskWebSocketPayload(data.data(), data.size(), key.c, &payload[0]);
  msg->set_prepared(true);
  return con->send(msg);
}
