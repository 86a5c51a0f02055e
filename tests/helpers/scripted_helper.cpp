// A scripted stand-in for travik.exe and mirelle.exe: velmora's bridge tests
// copy it into a resource folder under the helper's name and start it through
// Wine, as production starts the real programs. It plays the script beside
// its own file ("travik.exe" reads "travik.script"), one command a line:
//
//   out TEXT        TEXT to standard output (\n \r \t \\ \xHH decoded)
//   err TEXT        the same to standard error
//   sleep MS
//   drain           read standard input to its end
//   record          the same, appending what was read to "stdin.<N>"
//   frame           read a decimal count line, then that many bytes into "text"
//   write NAME TEXT create file NAME holding TEXT
//   wait NAME       poll every 5 ms until file NAME exists
//   hang            never end (ignores the end of its input)
//   exit CODE
//
// "@N " before a command runs it only at the program's N-th start in this
// folder. Every start appends a line to "starts" (which numbers it) and its
// arguments, joined by spaces, to "args". The end of the script exits 0.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::wstring own_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                       nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    switch (next) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x':
        if (i + 2 < text.size()) {
          out += static_cast<char>(std::strtoul(text.substr(i + 1, 2).c_str(), nullptr, 16));
          i += 2;
        }
        break;
      default: out += next; break;
    }
  }
  return out;
}

class Fake {
 public:
  explicit Fake(std::wstring folder) : folder_(std::move(folder)) {}

  std::wstring file(const std::string& name) const { return folder_ + L"\\" + widen(name); }

  void append(const std::string& name, const std::string& bytes) const {
    const HANDLE handle = CreateFileW(file(name).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(handle);
  }

  void create(const std::string& name, const std::string& bytes) const {
    std::ofstream(file(name).c_str(), std::ios::binary) << bytes;
  }

  bool exists(const std::string& name) const {
    return GetFileAttributesW(file(name).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  std::string read_text(const std::string& name) const {
    std::ifstream in(file(name).c_str(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::wstring folder_;
};

void write_all(HANDLE handle, const std::string& bytes) {
  DWORD written = 0;
  WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  FlushFileBuffers(handle);
}

// One byte at a time from standard input, so a frame's text is never read
// ahead into a buffer another command would not see.
bool read_byte(char& byte) {
  DWORD read = 0;
  return ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &read, nullptr) && read == 1;
}

std::string read_to_end() {
  std::string all;
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &read, nullptr) && read > 0) {
    all.append(buffer, read);
  }
  return all;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring path = own_path();
  const std::wstring folder = path.substr(0, path.find_last_of(L"\\/"));
  std::wstring script = path;
  const std::size_t dot = script.find_last_of(L'.');
  if (dot != std::wstring::npos && dot > folder.size()) script.resize(dot);
  script += L".script";
  const Fake fake(folder);

  // Each start numbers itself; the tests start one program at a time per folder.
  fake.append("starts", "x\n");
  const std::string starts = fake.read_text("starts");
  int start = 0;
  for (char c : starts) start += c == '\n';
  std::string arguments;
  for (int i = 1; i < argc; ++i) arguments += (i > 1 ? " " : "") + narrow(argv[i]);
  fake.append("args", arguments + "\n");

  // Read whole before it plays: a test may write the next run's script while
  // this run still goes on.
  std::vector<std::string> lines;
  {
    std::ifstream in(script.c_str(), std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  for (std::string line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 1 && line[0] == '@') {
      const std::size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      if (std::atoi(line.substr(1, space - 1).c_str()) != start) continue;
      line = line.substr(space + 1);
    }
    const std::size_t space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (command == "out") {
      write_all(GetStdHandle(STD_OUTPUT_HANDLE), decode(rest));
    } else if (command == "err") {
      write_all(GetStdHandle(STD_ERROR_HANDLE), decode(rest));
    } else if (command == "sleep") {
      Sleep(static_cast<DWORD>(std::atol(rest.c_str())));
    } else if (command == "drain") {
      read_to_end();
    } else if (command == "record") {
      // Appended as it comes, so a test sees the lines before the input ends.
      char buffer[4096];
      DWORD read = 0;
      while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &read, nullptr) && read > 0) {
        fake.append("stdin." + std::to_string(start), std::string(buffer, read));
      }
    } else if (command == "frame") {
      std::string count;
      char byte = 0;
      while (read_byte(byte) && byte != '\n') count += byte;
      std::string text;
      for (long left = std::atol(count.c_str()); left > 0 && read_byte(byte); --left) text += byte;
      fake.create("text", text);
    } else if (command == "write") {
      const std::size_t name_end = rest.find(' ');
      fake.create(rest.substr(0, name_end), name_end == std::string::npos ? "" : decode(rest.substr(name_end + 1)));
    } else if (command == "wait") {
      while (!fake.exists(rest)) Sleep(5);
    } else if (command == "hang") {
      for (;;) Sleep(1000);
    } else if (command == "exit") {
      return std::atoi(rest.c_str());
    }
  }
  return 0;
}
