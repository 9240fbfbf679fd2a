// Reading cells and building statement text for the session queries: numbers
// come back as decimal text, account types may be blank-padded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace voro_db {

// Decimal cell text as a number; NULL (empty text) and garbage read as 0.
inline int64_t CellNumber(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }
inline uint32_t CellU32(const std::string& text) { return static_cast<uint32_t>(CellNumber(text)); }
inline int CellInt(const std::string& text) { return static_cast<int>(CellNumber(text)); }

inline std::string WithoutTrailingBlanks(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}

// Session ids as "a,b,c" for an IN list (numbers only, never outside text).
inline std::string IdList(const std::vector<uint32_t>& ids) {
  std::string text;
  for (uint32_t id : ids) {
    if (!text.empty()) text += ",";
    text += std::to_string(id);
  }
  return text;
}

// Session ids from an integer array cell ("{1,2}"), in its order; NULL
// (empty text) reads as none.
inline std::vector<uint32_t> CellIdArray(const std::string& text) {
  std::vector<uint32_t> ids;
  size_t at = text.find_first_of("0123456789");
  while (at != std::string::npos) {
    const size_t end = text.find_first_not_of("0123456789", at);
    ids.push_back(CellU32(text.substr(at, end == std::string::npos ? std::string::npos : end - at)));
    at = end == std::string::npos ? end : text.find_first_of("0123456789", end);
  }
  return ids;
}

// Company plus user name (or access code) of a client longer than this is
// refused before any statement.
inline bool TooLong(const std::string& a, const std::string& b, std::size_t limit) {
  return a.size() + b.size() > limit;
}

}  // namespace voro_db
