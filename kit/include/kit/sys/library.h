#pragma once
// A shared library opened when first needed and kept open for the life of
// the process. A library linked directly costs every program that links it
// its symbol relocations at each start, though most runs never call it.
#include <dlfcn.h>

#include <string>
#include <utility>

namespace kit::sys {

class Library {
 public:
  // `what` names the library in errors: "could not load libpng: <reason>".
  Library(const char* soname, std::string what) : what_(std::move(what)) {
    handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      const char* why = ::dlerror();
      error_ = "could not load " + what_ + ": " + (why ? why : "unknown error");
    }
  }

  // Points `slot` at `symbol`; the first one missing becomes the error
  // ("libpng lacks png_read_info").
  template <class F>
  bool bind(F& slot, const char* symbol) {
    slot = handle_ ? reinterpret_cast<F>(::dlsym(handle_, symbol)) : nullptr;
    if (!slot && error_.empty()) error_ = what_ + " lacks " + symbol;
    return slot != nullptr;
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  void* handle_ = nullptr;  // never closed: the bound functions outlive this object
  std::string what_;
  std::string error_;
};

}  // namespace kit::sys
