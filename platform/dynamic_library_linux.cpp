/*
 * Opens shared libraries with dlopen and finds their symbols with dlsym, turning a null result
 * into an error with the loader's text and tying each handle to an object that closes it.
 */
#include <dlfcn.h>

#include "platform/dynamic_library.h"

namespace velmora::platform {
namespace {

std::string loader_failure(const char* function) {
  // dlerror clears the message it returns, so it is read once and kept; a second call would give
  // null.
  const char* reason = ::dlerror();
  if (reason == nullptr) return std::string(function) + " failed, but system did not report the error";
  return std::string(function) + " failed: " + reason;
}

class PosixLibrary final : public LoadedLibrary {
 public:
  explicit PosixLibrary(void* handle) : handle_(handle) {}
  ~PosixLibrary() override { ::dlclose(handle_); }

  Result<void*> symbol(const char* name) override {
    ::dlerror();
    void* address = ::dlsym(handle_, name);
    // A symbol whose address really is null also ends here, with the text for an unreported error.
    if (address == nullptr) return make_error(ErrorCode::not_found, loader_failure("dlsym"));
    return address;
  }

 private:
  void* handle_;
};

class PosixLoader final : public LibraryLoader {
 public:
  // RTLD_NOW resolves undefined functions at once, so a missing one fails the load and not a later
  // call.
  Result<std::unique_ptr<LoadedLibrary>> load(const std::filesystem::path& path) override {
    ::dlerror();
    // Local symbols: the library's names never satisfy other libraries.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return make_error(ErrorCode::io_failed, loader_failure("dlopen"));
    return std::unique_ptr<LoadedLibrary>(std::make_unique<PosixLibrary>(handle));
  }
};

}  // namespace

LibraryLoader& system_library_loader() {
  static PosixLoader loader;
  return loader;
}

}  // namespace velmora::platform
