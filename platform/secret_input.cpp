#include "platform/secret_input.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>

#include "platform/wipe.h"

namespace platform {

bool readSecretLine(std::string_view prompt, std::string& secret) {
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    std::cerr << prompt << std::flush;
    (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);  // without it the secret just echoes
  }
  // Reserved up front, so the line is not copied while it grows.
  secret.reserve(1024);
  const bool ok = static_cast<bool>(std::getline(std::cin, secret)) || !secret.empty();
  if (terminal) {
    (void)::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
  }
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  return ok;
}

void wipeSecret(std::string& secret) {
  wipeChars(secret.data(), secret.size(), '\0');
  secret.clear();
}

}  // namespace platform
