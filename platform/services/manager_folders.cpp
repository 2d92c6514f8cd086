#include "platform/services/manager_folders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform::services {

Result<ManagerFolders> ManagerFolders::open(const ManagerPaths& paths) {
  auto directory = PrivateFolder::open(paths.directory, 0755);
  if (!directory) return directory.status();
  auto output = directory->folder(paths.output.filename().string(), 0755);
  if (!output) return output.status();
  return ManagerFolders(paths, std::move(directory).value(), std::move(output).value());
}

Result<FileDescriptor> ManagerFolders::lock(const std::string& root) const {
  auto file = directory_.openFile(paths_.lock.filename().string(), O_RDWR | O_CREAT, 0600);
  if (!file) return file.status();
  if (::flock(file->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return Status::error(win32::kAlreadyExists, "another service manager serves " + root);
    }
    return Status::fromErrno(errno, "lock " + paths_.lock.string());
  }
  const std::string pidText = std::to_string(::getpid()) + "\n";
  if (::ftruncate(file->get(), 0) != 0 ||
      ::pwrite(file->get(), pidText.data(), pidText.size(), 0) < 0) {
    return Status::fromErrno(errno, "write " + paths_.lock.string());
  }
  return file;
}

Result<FileDescriptor> ManagerFolders::openOutput(const std::string& key) const {
  const std::string name = ManagerPaths::outputFileName(key);
  // What the last run said at its end (records it could not keep, why it did not start) stays
  // readable after the next start. Names are moved within the checked folder; nothing is
  // followed.
  if (::renameat(output_.fd(), name.c_str(), output_.fd(), (name + ".1").c_str()) != 0 &&
      errno != ENOENT) {
    return Status::fromErrno(errno, "keep the previous output " + (output_.path() / name).string());
  }
  return output_.openFile(name, O_WRONLY | O_CREAT | O_TRUNC, 0640);
}

}  // namespace platform::services
