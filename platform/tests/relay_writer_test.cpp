#include "platform/services/relay_writer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/eventlog/event_source.h"
#include "platform/tests/earlier_identity_mix.h"
#include "testsupport/log_holder.h"
#include "testsupport/temp_dir.h"

namespace platform::services {
namespace {

eventlog::NewEvent eventOf(const std::string& source, const std::string& text) {
  eventlog::NewEvent event;
  event.source = source;
  event.eventId = 1;
  event.eventType = eventlog::event_type::kInformation;
  event.strings = {text};
  return event;
}

// A relayed record's identity travels in its field as sent, and the record is written for the
// sending account; a record of an older writer, without the field, has none; a field that is no
// identity makes the request one the manager cannot read (13).
TEST(RelayWriter, AnIdentityIsReadFromItsFieldForTheSendersAccount) {
  eventlog::NewEvent event = eventOf("Source", "text");
  event.identity = eventlog::RecordIdentity::of(0x1234, 5);
  const wire::Message sent = wire::eventRequest(eventlog::kApplicationLog, event);
  struct Case {
    const char* name;
    std::optional<std::string> field;  // none: the field left out
    std::uint32_t account;
    std::optional<eventlog::RecordIdentity> expected;  // none: refused with 13
  };
  const std::vector<Case> cases = {
      {"as sent, for root", event.identity.text(), 0, event.identity},
      {"as sent, for nobody", event.identity.text(), 65534, event.identity},
      {"an older writer's", std::nullopt, 65534, eventlog::RecordIdentity{}},
      {"too short", "12ab", 0, std::nullopt},
      {"not hex", std::string(32, 'x'), 0, std::nullopt},
      {"all zero", std::string(32, '0'), 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire::Message request;
    for (const auto& [key, value] : sent.fields()) {
      if (key != "identity") request.set(key, value);
    }
    if (c.field) request.set("identity", *c.field);
    auto job = RelayWriter::jobFor(request, 1, "uid", nullptr, c.account);
    if (!c.expected) {
      ASSERT_FALSE(job);
      EXPECT_EQ(job.status().code(), win32::kInvalidData) << job.status().toString();
      continue;
    }
    ASSERT_TRUE(job) << job.status().toString();
    EXPECT_EQ(job->event->event.identity, *c.expected);
    EXPECT_EQ(job->event->event.account, c.account);
  }
}

// An account relays a record with root's identity `t` first, raw or mixed in every way a manager
// mixed identities: root's record with `t`, and another account's, are both stored after it.
TEST(RelayWriter, NoIdentityAnAccountSendsMakesTheLogSkipAnothersRecord) {
  constexpr std::uint32_t kSender = 65534;
  constexpr std::uint32_t kOther = 1000;
  const auto t = eventlog::RecordIdentity::of(eventlog::RecordIdentity::randomStem(), 7);
  struct Case {
    const char* name;
    eventlog::RecordIdentity sent;
  };
  const std::vector<Case> cases = {
      {"raw", t},
      {"mixed with the sender's mask", eventlog::earlier::mixed(t, kSender)},
      {"mixed with the other account's mask and the sender's",
       eventlog::earlier::mixed(eventlog::earlier::mixed(t, kOther), kSender)},
      {"mixed with the other account's mask", eventlog::earlier::mixed(t, kOther)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir root("corvane-relay-identities");
    const auto storeDir = root.path() / "eventlog";
    auto store = eventlog::EventStore::open(storeDir, eventlog::kApplicationLog,
                                            eventlog::Access::kReadWrite);
    ASSERT_TRUE(store) << store.status().toString();
    const auto relayed = [&](const eventlog::RecordIdentity& identity, std::uint32_t account,
                             const std::string& text) {
      eventlog::NewEvent event = eventOf("Source", text);
      event.identity = identity;
      auto job = RelayWriter::jobFor(wire::eventRequest(eventlog::kApplicationLog, event), 1,
                                     "uid " + std::to_string(account), nullptr, account);
      EXPECT_TRUE(job) << job.status().toString();
      if (!job) return;
      auto written = (*store)->append(job->event->event);
      EXPECT_TRUE(written) << written.status().toString();
    };
    relayed(c.sent, kSender, "the sender's");
    relayed(t, 0, "root's");
    relayed(t, kOther, "the other account's");
    auto records = (*store)->read({});
    ASSERT_TRUE(records) << records.status().toString();
    std::vector<std::string> texts;
    for (const auto& record : *records) texts.push_back(record.strings.at(0));
    EXPECT_EQ(texts, (std::vector<std::string>{"the sender's", "root's", "the other account's"}));
  }
}

// Owners fill their shares of the relay one after the other while a reader holds the log, so
// that every record stays in hand: each takes some, and an owner that comes after them all still
// finds room, as the shares promise.
TEST(RelayWriter, ANewcomerFindsRoomAfterEveryOwnerFilledItsShare) {
  for (const int owners : {3, 4}) {
    SCOPED_TRACE(std::to_string(owners) + " owners");
    testsupport::TempDir root("corvane-relay-shares");
    const auto storeDir = root.path() / "eventlog";
    auto source = eventlog::EventSource::open(storeDir, eventlog::kApplicationLog, "Root Writer");
    ASSERT_TRUE(source) << source.status().toString();
    ASSERT_TRUE((*source)->report(eventlog::event_type::kInformation, 0, 1, {"first"}, {}));
    auto writer = RelayWriter::start(storeDir, [](FixedText, const std::string&) {});
    ASSERT_TRUE(writer) << writer.status().toString();
    auto holder =
        testsupport::holdLogWriteLock(storeDir / "Application.evtlog", root.path() / "held");
    ASSERT_TRUE(holder) << "the log's write lock could not be taken";

    std::uint64_t ticket = 0;
    // Submits records of `owner` until the relay refuses one; how many it took.
    auto fill = [&](const std::string& owner) {
      std::size_t taken = 0;
      for (;;) {
        auto job = RelayWriter::jobFor(
            wire::eventRequest(eventlog::kApplicationLog, eventOf("Source", owner)), ++ticket,
            owner, nullptr, 0);
        EXPECT_TRUE(job) << job.status().toString();
        if (!job) return taken;
        Status submitted = (*writer)->submit(std::move(job).value());
        if (!submitted) {
          EXPECT_EQ(submitted.code(), win32::kBusy) << submitted.toString();
          return taken;
        }
        ++taken;
      }
    };
    std::size_t held = 0;
    for (int owner = 0; owner < owners; ++owner) {
      const std::size_t taken = fill("service " + std::to_string(owner));
      EXPECT_GT(taken, 0u) << "owner " << owner << " found no room";
      held += taken;
    }
    EXPECT_LT(held, RelayWriter::kMaxQueuedJobs) << "the owners took all of the relay";
    auto newcomer = RelayWriter::jobFor(
        wire::eventRequest(eventlog::kApplicationLog, eventOf("Source", "newcomer")), ++ticket,
        "service newcomer", nullptr, 0);
    ASSERT_TRUE(newcomer) << newcomer.status().toString();
    const Status submitted = (*writer)->submit(std::move(newcomer).value());
    EXPECT_TRUE(submitted) << submitted.toString();
    holder.reset();
    (void)(*writer)->takeAnswers();
    (void)(*writer)->finish(std::chrono::milliseconds(0));
  }
}

}  // namespace
}  // namespace platform::services
