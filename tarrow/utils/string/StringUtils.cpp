#include "StringUtils.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <locale>
#include <regex>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>

namespace StringUtils {

namespace {

bool isSimilaritySeparator(char c) {
  switch (c) {
    case ',':
    case '.':
    case ' ':
    case '<':
    case '?':
    case '!':
    case '\n':
    case '\r':
    case '"':
      return true;
    default:
      return false;
  }
}

// Adjacent separators give empty pieces, as a plain split does.
std::vector<std::string> splitAtSeparators(const std::string& s) {
  std::vector<std::string> pieces(1);
  for (char c : s) {
    if (isSimilaritySeparator(c)) {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(c);
    }
  }
  return pieces;
}

}  // namespace

std::string toLower(std::string sUpper) {
  for (char& c : sUpper) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return sUpper;
}

std::vector<std::string> stringToWords(const std::string& sText) {
  static const std::regex kWhiteSpace("\\s+", std::regex::ECMAScript);
  return {std::sregex_token_iterator(sText.begin(), sText.end(), kWhiteSpace, -1), std::sregex_token_iterator()};
}

std::string wordsToString(const std::vector<std::string>& tokens) {
  std::string out;
  for (const std::string& t : tokens) {
    out += t;
    out += ' ';
  }
  boost::algorithm::trim(out);
  return out;
}

void _eraseShortWords(std::vector<std::string>& vs) {
  vs.erase(std::remove_if(vs.begin(), vs.end(), [](const std::string& w) { return w.size() < kMinWord; }),
           vs.end());
}

double getSimilaritySimple(std::string s1, std::string s2) {
  std::cout << "Attempting to match: \n---" << s1 << "---\n---" << s2 << "---\n\n";
  std::vector<std::string> a = splitAtSeparators(s1);
  std::vector<std::string> b = splitAtSeparators(s2);
  _eraseShortWords(a);
  _eraseShortWords(b);

  unsigned int matches = 0;
  unsigned int misses = 0;
  size_t j = 0;
  long last = -1;
  std::cout << "DEBUG: Matched stuff: ";
  const std::locale global;
  for (const std::string& word : a) {
    for (size_t k = j; k < b.size(); ++k) {
      if (boost::algorithm::iequals(word, b[k], global)) {
        misses += static_cast<unsigned int>(static_cast<long>(k) - 1 - last);
        last = static_cast<long>(k);
        ++matches;
        std::cout << word << " ";
        break;
      }
    }
    ++misses;
    j = static_cast<size_t>(last + 1);
  }
  misses += static_cast<unsigned int>(static_cast<long>(b.size()) - (last + 1));
  misses /= 2;
  std::cout << ", plus " << misses << " misses.\n";
  // Identical one-word texts halve to no miss at all.
  return static_cast<double>(matches) / std::max(misses, 1u);
}

}  // namespace StringUtils
