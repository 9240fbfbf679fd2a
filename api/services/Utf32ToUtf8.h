#pragma once
// UTF-8 text of the wide text the caption decoder produces. Always valid
// UTF-8: a value that is no Unicode scalar (a surrogate, or above U+10FFFF)
// becomes U+FFFD. Pure function; any thread.

#include <string>

namespace VoroAPI {

[[nodiscard]] std::string Utf32ToUtf8(const std::wstring& wsUtf32);

}  // namespace VoroAPI
