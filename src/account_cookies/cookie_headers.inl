#pragma once

#include "common/text.h"

namespace velmora::account_cookies {

template <class Headers>
std::vector<std::string> set_cookie_values(const Headers& headers) {
  std::vector<std::string> values;
  for (const auto& [name, value] : headers) {
    if (text::ascii_lower(name) == "set-cookie") values.push_back(value);
  }
  return values;
}

}  // namespace velmora::account_cookies
