// The details of one access code as GetAccessCodeDataByName reads them: its
// caption service and its live active captioner and primary encoder.
#pragma once

#include <cstdint>
#include <string>

struct access_code_details {
  std::string company;
  std::string accesscode;
  uint32_t service = 0;
  uint32_t current_active_captioner = 0;  // session id, 0 for none
  uint32_t current_primary_encoder = 0;   // session id, 0 for none
  bool _bfilled = false;                  // set once a lookup found the code
};
