// What the session database knows about one connected client. A plain value:
// the database layer fills it, callers copy it around freely.
#pragma once

#include <cstdint>
#include <string>

struct client_info {
  explicit client_info(uint32_t nId = 0) : id(nId) {}

  uint32_t id = 0;
  uint32_t relay_id = 0;  // the relay session it is attached to, 0 for none
  std::string name;
  std::string company;
  std::string accesscode;
  std::string usertype;
  uint32_t connflags = 0;
  bool _bfilled = false;  // set once a database lookup filled the record
};
