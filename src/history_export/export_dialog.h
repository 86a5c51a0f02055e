#pragma once

// The save dialog of a DOCX export: its title and proposed file name in the
// export language, the Word filter, the starting folder; and the reading of
// the dialog's answer, which is a local path or a file: URL.

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "history_export/export_texts.h"
#include "shell/shell.h"

namespace velmora::history_export {

// "<prefix>-%Y%m%d-%H%M%S.docx" of the given local time.
std::string export_default_file_name(ExportLanguage language, const std::tm& local_time);

// The proposed name lies in `start_folder` when one is known.
shell::FileDialogOptions export_dialog_options(ExportLanguage language, const std::tm& local_time,
                                               const std::optional<std::filesystem::path>& start_folder);

// A local path is taken as it is; a URL must be file: with no host or
// "localhost", and names the percent-decoded path.
Result<std::filesystem::path> export_path_from_dialog(std::string_view answer);

}  // namespace velmora::history_export
