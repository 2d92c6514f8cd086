#pragma once

// Holds Qt's messages while a program starts its application object and checks what Qt left of
// the command line, so that a bad command line is reported first and alone, not after Qt's
// warnings about the session ("XDG_RUNTIME_DIR not set"). Owned by main, one at a time, on the
// thread that creates the application.

namespace brellix {

class HeldToolkitMessages {
 public:
  // From here on, Qt's messages are held.
  HeldToolkitMessages();
  // Drops what is still held and gives Qt back its previous handler.
  ~HeldToolkitMessages();
  HeldToolkitMessages(const HeldToolkitMessages&) = delete;
  HeldToolkitMessages& operator=(const HeldToolkitMessages&) = delete;

  // Gives Qt back its previous handler and passes the held messages on to it, in their order.
  void release();
};

}  // namespace brellix
