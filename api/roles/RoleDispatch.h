#pragma once
// How a role connection hands the message types of its own to its hooks:
// one constexpr table per role of {type, name, handler}, looked up by the
// message's type. Handlers are the role's members, so an override in a
// class derived from the role still gets its messages. Runs on the
// connection's I/O thread, inside DoProcessExtendedNetMsg.

#include <cstddef>

#include "NetMessage.h"

namespace VoroAPI {

// The message parsed into its own class; a message that does not parse
// leaves the fields as the class's default constructor set them.
template <class Msg>
Msg ParsedCopy(DavAde::NetMessage& msg) {
  Msg out;
  (void)out.bCreateFromNetMsg(msg);
  return out;
}

template <class Conn>
struct RoleDispatchRow {
  long type;
  const char* name;
  void (*handle)(Conn& conn, DavAde::NetMessage& msg);
};

// A handler that takes the message as it came.
template <class Conn, void (Conn::*Hook)(DavAde::NetMessage&)>
void HandleRaw(Conn& conn, DavAde::NetMessage& msg) {
  (conn.*Hook)(msg);
}

// A handler that takes the message parsed into its class.
template <class Conn, class Msg, void (Conn::*Hook)(Msg)>
void HandleParsed(Conn& conn, DavAde::NetMessage& msg) {
  (conn.*Hook)(ParsedCopy<Msg>(msg));
}

// Runs the row of the message's type; false when the table has none.
template <class Conn, std::size_t N>
[[nodiscard]] bool DispatchRoleMessage(const RoleDispatchRow<Conn> (&rows)[N], Conn& conn,
                                       DavAde::NetMessage& msg) {
  const long type = msg.GetNetMsgType().lValue;
  for (const RoleDispatchRow<Conn>& row : rows) {
    if (row.type == type) {
      row.handle(conn, msg);
      return true;
    }
  }
  return false;
}

}  // namespace VoroAPI
