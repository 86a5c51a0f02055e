/*
 * Builds the exported Word document in memory. Entries first become a flat list of paragraphs,
 * with text cleaned for XML and split at line breaks and tabs; packing then renders that list as
 * XML and zips it with the fixed parts through libzip. Cleaning happens while the paragraphs are
 * built and escaping only while they are rendered, so paragraphs made elsewhere must be cleaned
 * before packing. The result is returned as bytes and no file is touched here.
 */
#include "history_export/history_docx.h"

#include <zip.h>

#include <cstdio>
#include <ctime>
#include <limits>

#include "common/text.h"
#include "history_store/history_database.h"

namespace velmora::history_export {

namespace {

// A space or "t" may stand for "T"; the rest is the history's RFC 3339 rule.
std::optional<std::string> local_time_text(std::string_view created_at) {
  std::string normalized(created_at);
  if (normalized.size() > 10 && normalized[10] == ' ') normalized[10] = 'T';
  const std::int64_t us = history_store::history_sort_time_us(normalized);
  // The lowest value means that the time could not be read; the heading then shows the
  // unknown-time text.
  if (us == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  std::int64_t seconds = us / 1'000'000;
  // Division truncates toward zero: -1 microsecond gives 0 seconds with remainder -1, and the
  // decrement makes it -1, the second that holds that instant.
  if (us % 1'000'000 < 0) --seconds;  // floor for times before 1970
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  // Shows the time in the zone of this machine, not in the offset the record was stored with. The
  // _r form fills a caller-owned struct, so other threads cannot overwrite it.
  if (localtime_r(&time, &local) == nullptr) return std::nullopt;
  char text[64];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) return std::nullopt;
  return std::string(text);
}

// The characters XML 1.0 permits. The others, such as most control characters, may not appear even
// as character references, so escaping cannot rescue them.
bool xml_allowed(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Handles markup characters only; invalid bytes must already have been replaced by xml_safe_text.
// Each input character is looked at once, so the "&" of an inserted entity is not escaped again.
void escape_into(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

bool is_blank(std::string_view text) { return text::is_blank(text); }

void append_paragraph_xml(std::string& xml, const DocxParagraph& paragraph) {
  xml += "<w:p>";
  if (paragraph.heading) xml += "<w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr>";
  // A paragraph without a run becomes an empty element, which shows as a blank line.
  if (paragraph.has_run) {
    xml += "<w:r>";
    if (paragraph.heading || paragraph.color.has_value()) {
      xml += "<w:rPr>";
      if (paragraph.heading) xml += "<w:b/><w:bCs/>";
      // The color is written unescaped, so it must not contain markup characters.
      if (paragraph.color.has_value()) xml += "<w:color w:val=\"" + *paragraph.color + "\"/>";
      // The heading flag is tested a second time because the schema fixes the order inside w:rPr:
      // bold, then color, then size. The size is in half-points, so 26 is 13 points.
      if (paragraph.heading) xml += "<w:sz w:val=\"26\"/><w:szCs w:val=\"26\"/>";
      xml += "</w:rPr>";
    }
    for (std::size_t i = 0; i < paragraph.pieces.size(); ++i) {
      // Tabs go between pieces: "a", "" and "b" give two tabs, as in "a\t\tb". The preserve
      // attribute below keeps leading and trailing spaces.
      if (i > 0) xml += "<w:tab/>";
      xml += "<w:t xml:space=\"preserve\">";
      escape_into(xml, paragraph.pieces[i]);
      xml += "</w:t>";
    }
    xml += "</w:r>";
  }
  xml += "</w:p>";
}

constexpr std::string_view w_namespace = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

std::string document_xml(const HistoryDocument& document) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document xmlns:w=\"";
  xml += w_namespace;
  xml += "\"><w:body>";
  for (const DocxParagraph& paragraph : document.paragraphs) append_paragraph_xml(xml, paragraph);
  // The section properties must be the last child of the body. Lengths are in twentieths of a
  // point, so a margin of 1134 is 56.7 points.
  xml +=
      "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1134\" w:right=\"1134\" w:bottom=\"1134\" "
      "w:left=\"1134\" w:header=\"567\" w:footer=\"567\" w:gutter=\"0\"/></w:sectPr></w:body></w:document>";
  return xml;
}

// The style id Heading1 must stay equal to the one named by append_paragraph_xml, or headings lose
// their style.
std::string styles_xml() {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:styles xmlns:w=\"";
  xml += w_namespace;
  xml +=
      "\"><w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"Arial\" w:eastAsia=\"SimSun\"/>"
      "<w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/></w:rPr></w:rPrDefault><w:pPrDefault/></w:docDefaults>"
      "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/></w:style>"
      "<w:style w:type=\"paragraph\" w:styleId=\"Heading1\"><w:name w:val=\"Heading 1\"/>"
      "<w:rPr><w:sz w:val=\"26\"/><w:szCs w:val=\"26\"/></w:rPr></w:style></w:styles>";
  return xml;
}

// Part names here must match the archive names in pack_history_docx. The two Default entries go by
// file extension; the overrides give the document and the styles their specific types.
constexpr std::string_view content_types_xml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "<Override PartName=\"/word/styles.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/></Types>";

constexpr std::string_view package_rels_xml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"word/document.xml\"/></Relationships>";

// The target is relative to the folder of the document part, so it means word/styles.xml.
constexpr std::string_view document_rels_xml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
    "Target=\"styles.xml\"/></Relationships>";

Error zip_failure(zip_error_t* error) {
  return make_error(ErrorCode::io_failed, zip_error_strerror(error));
}

}  // namespace

// Each undecodable byte is replaced on its own: E4 BD followed by "A" gives two U+FFFD and then
// "A". A replacement takes three bytes, so the output can be longer than the input.
std::string xml_safe_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = 1;
    char32_t c = 0xFFFD;
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      c = lead;
    } else {
      length = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
      // The length test comes before the substring is examined, so a sequence cut off by the end
      // of the text is treated as invalid bytes. Advancing by 1 then gives the next byte its own
      // chance to start a character.
      if (length == 1 || i + length > text.size() || !text::is_valid_utf8(text.substr(i, length))) {
        length = 1;
      } else {
        // The shift leaves the payload bits of the lead byte: length 3 gives mask 0x0F. E4 BD A0
        // yields 0x4, then 0x13D, then 0x4F60.
        c = lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (bytes[i + k] & 0x3F);
      }
    }
    // A valid, allowed character keeps its own bytes; anything else is U+FFFD.
    if (xml_allowed(c) && !(length == 1 && lead >= 0x80)) {
      out.append(text.substr(i, length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += length;
  }
  return out;
}

// Adds one paragraph per line and one piece per tab-separated part: "a\r\nb\tc" gives the
// paragraphs "a" and "b", "c". Empty text still adds one paragraph, and a trailing line break adds
// an empty one.
void split_text_paragraphs(HistoryDocument& document, std::string_view text, std::optional<std::string_view> color) {
  std::string safe = xml_safe_text(text);
  std::string lines;
  lines.reserve(safe.size());
  for (std::size_t i = 0; i < safe.size(); ++i) {
    if (safe[i] == '\r') {
      lines += '\n';
      // Skips the LF of a CRLF pair, which would otherwise make an extra empty paragraph.
      if (i + 1 < safe.size() && safe[i + 1] == '\n') ++i;
    } else {
      lines += safe[i];
    }
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = lines.find('\n', start);
    const std::string_view line = std::string_view(lines).substr(start, end == std::string::npos ? std::string::npos
                                                                                                   : end - start);
    DocxParagraph paragraph;
    paragraph.has_run = true;
    if (color.has_value()) paragraph.color = std::string(*color);
    std::size_t piece_start = 0;
    for (;;) {
      const std::size_t tab = line.find('\t', piece_start);
      paragraph.pieces.emplace_back(line.substr(piece_start, tab == std::string_view::npos ? std::string_view::npos
                                                                                          : tab - piece_start));
      if (tab == std::string_view::npos) break;
      piece_start = tab + 1;
    }
    document.paragraphs.push_back(std::move(paragraph));
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

// Each entry becomes a heading, its text, up to two notices and an empty paragraph as separator.
// Translations show source and result with a blank line between them; other modes show the result,
// or the source when the result is blank.
HistoryDocument build_history_docx(const std::vector<HistoryExportEntry>& entries, ExportLanguage language) {
  HistoryDocument document;
  for (const HistoryExportEntry& entry : entries) {
    DocxParagraph heading;
    heading.heading = true;
    heading.has_run = true;
    auto time = local_time_text(entry.created_at);
    heading.pieces.push_back(xml_safe_text(
        time.has_value() ? *time : (language == ExportLanguage::en ? "Unknown time" : "时间未知")));
    document.paragraphs.push_back(std::move(heading));

    // Blank rather than empty is what counts, so text made of white space alone adds no body and
    // does not count as text for the notice.
    const bool source_blank = is_blank(entry.source);
    const bool result_blank = is_blank(entry.result);
    if (entry.mode == "translate") {
      if (!source_blank) split_text_paragraphs(document, entry.source, std::nullopt);
      if (!source_blank && !result_blank) document.paragraphs.push_back(DocxParagraph{});
      if (!result_blank) split_text_paragraphs(document, entry.result, std::nullopt);
    } else if (!result_blank) {
      split_text_paragraphs(document, entry.result, std::nullopt);
    } else if (!source_blank) {
      split_text_paragraphs(document, entry.source, std::nullopt);
    }
    const auto notice =
        localize_known_error(entry.failure_code, entry.error, !source_blank || !result_blank, language);
    if (notice.has_value()) split_text_paragraphs(document, *notice, notice_color);
    if (entry.audio_save_failed) {
      const std::string_view audio_notice = export_text("historyErrors.audio_save_failed", language);
      // The failure itself may already have produced this very text; comparing the two keeps the
      // line from appearing twice.
      if (notice != audio_notice) split_text_paragraphs(document, audio_notice, notice_color);
    }
    document.paragraphs.push_back(DocxParagraph{});
  }
  return document;
}

Result<std::string> pack_history_docx(const HistoryDocument& document) {
  const std::string document_part = document_xml(document);
  const std::string styles_part = styles_xml();
  const std::pair<const char*, std::string_view> parts[] = {
      {"[Content_Types].xml", content_types_xml},
      {"_rels/.rels", package_rels_xml},
      {"word/_rels/document.xml.rels", document_rels_xml},
      {"word/document.xml", document_part},
      {"word/styles.xml", styles_part},
  };
  zip_error_t error;
  zip_error_init(&error);
  // Starts as an empty memory buffer, into which libzip writes the finished archive.
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) return zip_failure(&error);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    // A failed open does not take over the source, so it is still ours to free.
    zip_source_free(buffer);
    return zip_failure(&error);
  }
  zip_source_keep(buffer);  // read back after zip_close
  for (const auto& [name, bytes] : parts) {
    // The bytes are not copied, and libzip reads them only in zip_close. The strings behind the
    // parts must therefore live until then.
    zip_source_t* part = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    if (part == nullptr || zip_file_add(archive, name, part, ZIP_FL_ENC_UTF_8) < 0) {
      // Only a successful add hands the part over to the archive; after a failed one it must be
      // freed here.
      if (part != nullptr) zip_source_free(part);
      // The error text belongs to the archive, so it is fetched before the archive is discarded.
      // Afterwards the discard drops the archive's reference to the buffer and the free drops the
      // kept one.
      Error failed = make_error(ErrorCode::io_failed, zip_strerror(archive));
      zip_discard(archive);
      zip_source_free(buffer);
      return failed;
    }
  }
  // The archive is actually written here. On failure it remains open, so it still has to be
  // discarded.
  if (zip_close(archive) < 0) {
    Error failed = make_error(ErrorCode::io_failed, zip_strerror(archive));
    zip_discard(archive);
    zip_source_free(buffer);
    return failed;
  }
  std::string bytes;
  if (zip_source_open(buffer) < 0) {
    Error failed = zip_failure(zip_source_error(buffer));
    zip_source_free(buffer);
    return failed;
  }
  zip_source_seek(buffer, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(buffer);
  zip_source_seek(buffer, 0, SEEK_SET);
  bytes.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  const zip_int64_t read = bytes.empty() ? 0 : zip_source_read(buffer, bytes.data(), bytes.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  // A failed read returns -1, which equals no size, so it ends here just as a short read does.
  if (read != static_cast<zip_int64_t>(bytes.size())) return make_error(ErrorCode::io_failed, "short read of zip");
  return bytes;
}

}  // namespace velmora::history_export
