#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace testsupport {

// While it lives, the calling thread (and every thread it starts meanwhile) is refused by file
// permissions as an ordinary user would be, also when it runs as root: it drops the
// capabilities that override them from its effective set and raises them again at the end.
class WithoutAccessOverride {
 public:
  WithoutAccessOverride() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    constexpr unsigned kOverrides =
        (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
    reduced[0].effective &= ~kOverrides;
    isDropped_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutAccessOverride() {
    if (isDropped_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  WithoutAccessOverride(const WithoutAccessOverride&) = delete;
  WithoutAccessOverride& operator=(const WithoutAccessOverride&) = delete;

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool isDropped_ = false;
};

}  // namespace testsupport
