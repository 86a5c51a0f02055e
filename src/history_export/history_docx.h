#pragma once

// The Word document of an export: fixed A4 page set-up and default fonts,
// per record a bold heading with its local time, the record's text as
// paragraphs (tabs kept as tab elements) and red notice lines for failed or
// incomplete records. Building never fails; packing the WordprocessingML
// parts into a zip (libzip, in memory) can, with libzip's text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "history_export/export_texts.h"

namespace velmora::history_export {

// One selected record, owned copies of the fields the document reads.
struct HistoryExportEntry {
  std::string id;
  std::string created_at;
  std::string mode;
  std::string source;
  std::string result;
  std::optional<std::string> error;
  std::optional<std::string> failure_code;
  bool audio_save_failed = false;
};

struct DocxParagraph {
  bool heading = false;              // style Heading1, bold 13 pt run
  bool has_run = false;              // false: an empty paragraph without runs
  std::optional<std::string> color;  // RRGGBB
  std::vector<std::string> pieces;   // text elements, a tab element between two
};

struct HistoryDocument {
  std::vector<DocxParagraph> paragraphs;
};

inline constexpr std::string_view notice_color = "FF0000";

HistoryDocument build_history_docx(const std::vector<HistoryExportEntry>& entries, ExportLanguage language);
void split_text_paragraphs(HistoryDocument& document, std::string_view text, std::optional<std::string_view> color);
// Characters XML 1.0 cannot hold become U+FFFD (ill-formed UTF-8 too).
std::string xml_safe_text(std::string_view text);

// The .docx package bytes.
Result<std::string> pack_history_docx(const HistoryDocument& document);

}  // namespace velmora::history_export
