#include "ModelDataLocale.h"

#include <boost/locale/conversion.hpp>

#include "StringUtils.h"

std::locale modelDataLocale;

std::string lowerInModelLocale(const std::string& text) {
  try {
    return boost::locale::to_lower(text, modelDataLocale);
  } catch (const std::exception&) {
    return StringUtils::toLower(text);
  }
}

bool modelDataLocaleCanLower() {
  try {
    (void)boost::locale::to_lower(std::string("test"), modelDataLocale);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
