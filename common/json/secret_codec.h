#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora::json {

// Turns secrets into their at-rest form and back (the store file).
class SecretCodec {
 public:
  virtual ~SecretCodec() = default;
  // The stored text of a secret; an error fails the write.
  virtual Result<std::string> conceal(std::string_view plain) const = 0;
  // The plain text of a stored value, which may be a concealed one or, from
  // an older file, plain text. Nullopt when it cannot be recovered: the field
  // then has no value (the codec reports why; a lost key must not make the
  // whole document unreadable).
  virtual std::optional<std::string> reveal(std::string_view stored, std::string_view key) const = 0;
};

}  // namespace velmora::json
