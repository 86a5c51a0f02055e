#pragma once

// Reading the worker's event lines in tests: the values are never escaped,
// so a key's value ends at the next quote, comma or brace.

#include <string>
#include <vector>

#include "tests/helpers/child_process.h"

namespace mirelle::testing {

using velmora::wine_testing::OutputLine;

inline std::string json_field(const std::string& line, const std::string& key) {
  const std::string marker = "\"" + key + "\":";
  const std::size_t at = line.find(marker);
  if (at == std::string::npos) return "<missing>";
  std::size_t start = at + marker.size();
  if (line[start] == '"') {
    const std::size_t end = line.find('"', start + 1);
    return line.substr(start + 1, end - start - 1);
  }
  const std::size_t end = line.find_first_of(",}", start);
  return line.substr(start, end - start);
}

inline std::vector<std::string> event_names(const std::vector<OutputLine>& lines) {
  std::vector<std::string> names;
  for (const OutputLine& line : lines) names.push_back(json_field(line.text, "event"));
  return names;
}

inline const OutputLine* find_event(const std::vector<OutputLine>& lines, const std::string& event) {
  for (const OutputLine& line : lines) {
    if (json_field(line.text, "event") == event) return &line;
  }
  return nullptr;
}

inline std::string framed(const std::string& text) { return std::to_string(text.size()) + "\n" + text; }

}  // namespace mirelle::testing
