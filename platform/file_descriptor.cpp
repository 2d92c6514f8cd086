#include "platform/file_descriptor.h"

#include <unistd.h>

namespace platform {

void FileDescriptor::reset(int fd) {
  if (fd_ >= 0) {
    // close() may report EINTR, but the descriptor is released all the same on Linux.
    (void)::close(fd_);
  }
  fd_ = fd;
}

}  // namespace platform
