#pragma once

// Loading a shared library at run time and finding its functions by name
// (LoadLibraryExW / GetProcAddress on Windows, dlopen / dlsym here). One
// backend file per system; CMake picks it.
//
// Contract: the error texts are the loader's own ("dlopen failed: ..."); a
// library is freed when its LoadedLibrary goes away.

#include <filesystem>
#include <memory>

#include "common/result.h"

namespace velmora::platform {

class LoadedLibrary {
 public:
  virtual ~LoadedLibrary() = default;
  virtual Result<void*> symbol(const char* name) = 0;
};

class LibraryLoader {
 public:
  virtual ~LibraryLoader() = default;
  virtual Result<std::unique_ptr<LoadedLibrary>> load(const std::filesystem::path& path) = 0;
};

LibraryLoader& system_library_loader();

}  // namespace velmora::platform
