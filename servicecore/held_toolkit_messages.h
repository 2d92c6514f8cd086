#pragma once

// Holds Qt's messages while a program starts its application object and checks what Qt left of
// the command line, so that a bad command line is reported first and alone, not after Qt's
// warnings about the session ("XDG_RUNTIME_DIR not set"). A fatal message meanwhile (the
// platform could not start) is shown after what led to it, and ends the program with exit
// status 1, as a display that cannot be reached does, where Qt would abort. Owned by main, one
// at a time, on the thread that creates the application.

#include <string_view>

namespace brellix {

class HeldToolkitMessages {
 public:
  // From here on, Qt's messages are held; `program` names the program in what it says at a
  // fatal message.
  explicit HeldToolkitMessages(std::string_view program);
  // Drops what is still held and gives Qt back its previous handler.
  ~HeldToolkitMessages();
  HeldToolkitMessages(const HeldToolkitMessages&) = delete;
  HeldToolkitMessages& operator=(const HeldToolkitMessages&) = delete;

  // Gives Qt back its previous handler and passes the held messages on to it, in their order.
  void release();
};

}  // namespace brellix
