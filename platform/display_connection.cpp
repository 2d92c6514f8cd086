#include "platform/display_connection.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/file_descriptor.h"

namespace platform {
namespace {

// How long a display may take to accept the connection.
constexpr std::chrono::milliseconds kAnswerTimeout{10000};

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
  const char* variable = std::getenv("DISPLAY");
  const std::string shown = !name.empty() ? name : variable != nullptr ? variable : "";
  const std::string what = "open display \"" + shown + "\"";

  // A server that accepts and never answers holds xcb_connect for ever: a child connects, and
  // its exit status is the connection's error.
  const pid_t child = ::fork();
  if (child < 0) return Status::fromErrno(errno, "fork to " + what);
  if (child == 0) {
    // xcb_connect never returns null: a failed connection is an object that reports its error.
    void* connection = connect(name.empty() ? nullptr : name.c_str(), nullptr);
    const int error = hasError(connection);
    disconnect(connection);
    ::_exit(error);
  }
  FileDescriptor ended(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
  pollfd pfd{ended.get(), POLLIN, 0};
  int ready = 1;  // without a descriptor to wait on, wait for the child itself
  if (ended) {
    while ((ready = ::poll(&pfd, 1, static_cast<int>(kAnswerTimeout.count()))) < 0 &&
           errno == EINTR) {
    }
  }
  if (ready <= 0) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (ready == 0) {
    return Status::error(win32::kRpcServerUnavailable,
                         what + ": the X server did not answer within " +
                             std::to_string(kAnswerTimeout.count() / 1000) + " s");
  }
  const int error = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  if (error == 0) return Status::ok();
  return Status::error(win32::kRpcServerUnavailable, what + ": " + reasonText(error));
}

}  // namespace platform
