#pragma once
// Text helpers of the engine's word model. Pure functions; any thread.
// getSimilaritySimple writes its trace to standard output.

#include <string>
#include <vector>

namespace StringUtils {

// Shortest word that getSimilaritySimple compares.
constexpr size_t kMinWord = 5;

// ASCII A-Z lowered; every other byte, UTF-8 included, kept.
[[nodiscard]] std::string toLower(std::string sUpper);

// The pieces between runs of white space. A leading run gives an empty first
// piece, a trailing one no empty last piece; an empty text is one empty piece.
[[nodiscard]] std::vector<std::string> stringToWords(const std::string& sText);

// The tokens joined by single spaces, trimmed at both ends.
[[nodiscard]] std::string wordsToString(const std::vector<std::string>& tokens);

// Word-overlap score of two texts: words of at least kMinWord bytes of s1
// found in order, case-insensitively, in s2, over half the misses (at least 1).
[[nodiscard]] double getSimilaritySimple(std::string s1, std::string s2);

// Removes every word shorter than kMinWord bytes.
void _eraseShortWords(std::vector<std::string>& vs);

}  // namespace StringUtils
