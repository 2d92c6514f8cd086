#include "platform/display_connection.h"

#include <dlfcn.h>

#include <cstdlib>
#include <memory>

namespace platform {
namespace {

// libxcb, loaded at run time so that only the graphical programs depend on it, and they only
// when they are about to need it anyway. Every symbol is resolved up front.
struct XcbLibrary {
  using Connect = void* (*)(const char*, int*);
  using HasError = int (*)(void*);
  using Disconnect = void (*)(void*);

  static constexpr const char* kFile = "libxcb.so.1";

  Status load() {
    handle.reset(::dlopen(kFile, RTLD_NOW | RTLD_LOCAL));
    if (!handle)
      return Status::error(win32::kModNotFound,
                           std::string("dlopen ") + kFile + ": " + ::dlerror());
    for (auto [symbol, name] : {std::pair<void**, const char*>{&connect, "xcb_connect"},
                                {&hasError, "xcb_connection_has_error"},
                                {&disconnect, "xcb_disconnect"}}) {
      *symbol = ::dlsym(handle.get(), name);
      if (*symbol == nullptr) {
        return Status::error(win32::kProcNotFound, std::string(kFile) + " has no symbol " + name);
      }
    }
    return Status::ok();
  }

  struct Closer {
    void operator()(void* h) const { ::dlclose(h); }
  };
  std::unique_ptr<void, Closer> handle;
  void* connect = nullptr;
  void* hasError = nullptr;
  void* disconnect = nullptr;
};

// The reasons xcb_connection_has_error gives (XCB_CONN_ERROR ... XCB_CONN_CLOSED_FDPASSING_FAILED).
std::string reasonText(int code) {
  switch (code) {
    case 1:
      return "no X server answers there, or it refused this client (see XAUTHORITY)";
    case 2:
      return "the X server does not support an extension it needs";
    case 3:
      return "out of memory";
    case 4:
      return "a request was too long";
    case 5:
      return "the display name cannot be parsed, or it names no display";
    case 6:
      return "the X server has no such screen";
    default:
      return "error " + std::to_string(code);
  }
}

}  // namespace

Status checkDisplayConnection(const std::string& name) {
  XcbLibrary xcb;
  if (Status loaded = xcb.load(); !loaded) return loaded;
  auto connect = reinterpret_cast<XcbLibrary::Connect>(xcb.connect);
  auto hasError = reinterpret_cast<XcbLibrary::HasError>(xcb.hasError);
  auto disconnect = reinterpret_cast<XcbLibrary::Disconnect>(xcb.disconnect);
  // xcb_connect never returns null: a failed connection is an object that reports its error.
  void* connection = connect(name.empty() ? nullptr : name.c_str(), nullptr);
  const int error = hasError(connection);
  disconnect(connection);
  if (error == 0) return Status::ok();
  const char* variable = std::getenv("DISPLAY");
  const std::string shown = !name.empty() ? name : variable != nullptr ? variable : "";
  return Status::error(win32::kRpcServerUnavailable,
                       "open display \"" + shown + "\": " + reasonText(error));
}

}  // namespace platform
