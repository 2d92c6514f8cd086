#include "agentheartbeat/mail_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "agentheartbeat/tests/text_log.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace brellix::corvane::heartbeat {
namespace {

using namespace std::chrono_literals;

// A mail server that holds every attempt until the test opens it, and records what went out.
class HeldServer {
 public:
  MailQueue::Send mail(const std::string& text) {
    return [this, text] {
      std::unique_lock lock(mutex_);
      ++attempts_;
      changed_.wait(lock, [&] { return isOpen_; });
      sent_.push_back(text);
      return true;
    };
  }
  void open() {
    std::scoped_lock lock(mutex_);
    isOpen_ = true;
    changed_.notify_all();
  }
  int attempts() const {
    std::scoped_lock lock(mutex_);
    return attempts_;
  }
  std::vector<std::string> sent() const {
    std::scoped_lock lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool isOpen_ = false;
  int attempts_ = 0;
  std::vector<std::string> sent_;
};

// An agent that flaps while the mail server is silent: the first mail is stuck in flight, and
// each stop and recovery after it posts and withdraws again.
TEST(MailQueue, FlapsWhileTheServerIsSilentLeaveOneMailPerKey) {
  struct Case {
    const char* name;
    bool endsStopped;  // the last flap leaves the agent stopped
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"ends stopped", true, {"stop 0", "stop 20"}},
      {"ends running", false, {"stop 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldServer server;
    MailQueue queue(10ms, 10ms);
    queue.post("agent stopped", server.mail("stop 0"));
    ASSERT_TRUE(testsupport::waitFor([&] { return server.attempts() == 1; }));
    for (int flap = 1; flap <= 20; ++flap) {
      queue.withdraw("agent stopped");
      if (flap < 20 || c.endsStopped) {
        queue.post("agent stopped", server.mail("stop " + std::to_string(flap)));
      }
      EXPECT_LE(queue.pending(), 2u) << "flap " << flap;
    }
    // Another host's news is kept apart.
    queue.post("other host", server.mail("other"));
    server.open();
    ASSERT_TRUE(testsupport::waitFor([&] { return queue.pending() == 0; })) << queue.pending();
    std::vector<std::string> expected = c.expected;
    expected.push_back("other");
    EXPECT_EQ(server.sent(), expected);
  }
}

// A mail that failed and waits for its next attempt is replaced, not joined, by a newer post;
// the replacement keeps the pause, so a silent server is not asked more often.
TEST(MailQueue, APostReplacesTheMailWaitingForAnotherAttempt) {
  std::atomic<int> failures{0};
  std::mutex mutex;
  std::vector<std::string> sent;
  MailQueue queue(1h, 1h);
  queue.post("agent stopped", [&] {
    ++failures;
    return false;
  });
  ASSERT_TRUE(testsupport::waitFor([&] { return failures == 1; }));
  ASSERT_TRUE(testsupport::waitFor([&] { return queue.pending() == 1; }));
  for (int i = 0; i < 5; ++i) {
    queue.post("agent stopped", [&] {
      std::scoped_lock lock(mutex);
      sent.emplace_back("again");
      return true;
    });
  }
  EXPECT_EQ(queue.pending(), 1u);
  queue.withdraw("agent stopped");
  EXPECT_EQ(queue.pending(), 0u);
  std::scoped_lock lock(mutex);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(failures, 1);
}

// A mail that never went out is said in the text log when it is withdrawn, whether it waited
// for its next attempt or was in flight; one that went out, or that a newer post replaces, is
// not.
TEST(MailQueue, AMailWithdrawnBeforeItWentOutIsSaid) {
  struct Case {
    const char* name;
    bool isInFlight;  // withdrawn during its attempt, else while it waits for the next
    bool doesAttemptSucceed;
    bool isPostedAgain;  // a newer mail of the key is posted during the attempt
    std::size_t lines;
  };
  const Case cases[] = {
      {"waiting for its next attempt", false, false, false, 1},
      {"in flight, the attempt fails", true, false, false, 1},
      {"in flight, the attempt succeeds", true, true, false, 0},
      {"posted again in flight, the attempt fails", true, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir folder;
    test::TextLog log(folder.path(), "mail");
    std::mutex mutex;
    std::condition_variable released;
    bool isReleased = false;
    std::atomic<int> attempts{0};
    std::atomic<int> sentAgain{0};
    {
      MailQueue queue(1h, 1h);
      queue.post("agent stopped", [&] {
        ++attempts;
        if (!c.isInFlight) return false;
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return isReleased; });
        return c.doesAttemptSucceed;
      });
      ASSERT_TRUE(testsupport::waitFor([&] { return attempts == 1; }));
      if (!c.isInFlight) {
        ASSERT_TRUE(testsupport::waitFor([&] { return queue.pending() == 1; }));
      }
      if (c.isPostedAgain) {
        queue.post("agent stopped", [&] {
          ++sentAgain;
          return true;
        });
      } else {
        queue.withdraw("agent stopped");
      }
      {
        std::scoped_lock lock(mutex);
        isReleased = true;
      }
      released.notify_all();
      ASSERT_TRUE(testsupport::waitFor([&] { return queue.pending() == 0; })) << queue.pending();
    }
    EXPECT_EQ(sentAgain, c.isPostedAgain ? 1 : 0);
    const std::string text = log.close();
    EXPECT_EQ(testsupport::countOf(text, "MailQueue: an alert mail not sent yet is withdrawn"),
              c.lines)
        << text;
  }
}

}  // namespace
}  // namespace brellix::corvane::heartbeat
