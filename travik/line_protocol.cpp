#include "travik/line_protocol.h"

#include <limits>

#include "common/base64.h"

namespace travik {
namespace {

constexpr std::size_t kMaxProbeRequestIdChars = 128;

bool is_trimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool consume_prefix(std::string_view& text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  return true;
}

bool parse_u64(std::string_view digits, std::uint64_t& out) {
  std::uint64_t value = 0;
  for (char c : digits) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

HelperCommand with_text(CommandKind kind, std::string_view text) {
  return HelperCommand{kind, std::string(text), {}, 0};
}

// A trace or generation id echoed into an event line.
HelperCommand with_echoed_id(CommandKind kind, std::string_view id) {
  if (holds_control_byte(id) || !is_valid_utf8(id)) return {};
  return with_text(kind, id);
}

HelperCommand parse_probe(std::string_view rest) {
  const std::size_t tab = rest.find('\t');
  if (tab == std::string_view::npos) return {};
  const std::string_view request_id = rest.substr(0, tab);
  const std::string_view target_text = rest.substr(tab + 1);
  if (request_id.empty() || request_id.size() > kMaxProbeRequestIdChars || target_text.empty()) return {};
  for (char c : request_id) {
    if (!is_ascii_alnum(c) && c != '-') return {};
  }
  for (char c : target_text) {
    if (!is_ascii_digit(c)) return {};
  }
  HelperCommand command{CommandKind::probe_input_target, std::string(request_id), {}, 0};
  if (!parse_u64(target_text, command.target)) return {};
  return command;
}

HelperCommand parse_paste(std::string_view rest) {
  const std::size_t tab = rest.find('\t');
  const std::string_view request_id = rest.substr(0, tab);
  bool well_formed = tab != std::string_view::npos && !request_id.empty();
  for (char c : request_id) well_formed = well_formed && is_ascii_digit(c);
  if (!well_formed) return HelperCommand{CommandKind::paste_malformed, {}, {}, 0};
  return HelperCommand{CommandKind::paste, std::string(request_id), std::string(rest.substr(tab + 1)), 0};
}

}  // namespace

std::string base64_decode(std::string_view text) { return velmora::base64::decode_lenient(text); }

std::string_view trim_whitespace(std::string_view text) {
  while (!text.empty() && is_trimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_trimmed(text.back())) text.remove_suffix(1);
  return text;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;  // a continuation byte, an overlong lead (C0, C1) or F5..FF
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

bool holds_control_byte(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

HelperCommand parse_helper_command(std::string_view line) {
  std::string_view rest = line;
  if (consume_prefix(rest, "accept_paste_recovery\t")) return with_echoed_id(CommandKind::accept_paste_recovery, rest);
  if (consume_prefix(rest, "dictation_start\t")) return with_echoed_id(CommandKind::dictation_start, rest);
  if (consume_prefix(rest, "dictation_stop\t")) return with_echoed_id(CommandKind::dictation_stop, rest);
  if (consume_prefix(rest, "dictation_cancel\t")) return with_echoed_id(CommandKind::dictation_cancel, rest);
  if (line == "capture_on") return {CommandKind::capture_on, {}, {}, 0};
  if (line == "capture_off") return {CommandKind::capture_off, {}, {}, 0};
  if (line == "recorder_active\t1") return {CommandKind::recorder_active, {}, {}, 0};
  if (line == "recorder_active\t0") return {CommandKind::recorder_inactive, {}, {}, 0};
  if (line == "onboarding_active\t1") return {CommandKind::onboarding_active, {}, {}, 0};
  if (line == "onboarding_active\t0") return {CommandKind::onboarding_inactive, {}, {}, 0};
  if (consume_prefix(rest, "probe_input_target\t")) return parse_probe(rest);
  if (consume_prefix(rest, "paste\t")) return parse_paste(rest);
  if (consume_prefix(rest, "track_correction\t")) return with_text(CommandKind::track_correction, rest);
  if (consume_prefix(rest, "correction_previous_clipboard\t")) {
    const std::size_t tab = rest.find('\t');
    if (tab == std::string_view::npos) return {};
    return HelperCommand{CommandKind::correction_previous_clipboard, std::string(rest.substr(0, tab)),
                         std::string(rest.substr(tab + 1)), 0};
  }
  // Neither field is used: the notice only resets the focus monitor.
  if (consume_prefix(rest, "correction_paste_starting\t")) return {CommandKind::correction_paste_starting, {}, {}, 0};
  if (consume_prefix(rest, "correction_paste_dispatched\t")) {
    return with_text(CommandKind::correction_paste_dispatched, rest);
  }
  if (consume_prefix(rest, "cancel_correction\t")) return with_text(CommandKind::cancel_correction, rest);
  if (consume_prefix(rest, "shortcuts\t")) return with_text(CommandKind::shortcuts, rest);
  return {};
}

}  // namespace travik
