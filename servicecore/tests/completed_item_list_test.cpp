/*
 * Checks the record of which receivers have completed an item, first on its own and then as held
 * by a message that is copied or given receivers. Receivers are set, completions are marked, and
 * the pending list, completeness and deadline are read back after each step. The identifiers are
 * fresh for each test, and the messages serve only as a concrete type carrying the record.
 */
#include "servicecore/completed_item_list.h"

#include <gtest/gtest.h>

#include "foundation/unix_time.h"
#include "servicecore/syslog_message.h"
#include "servicecore/text_utilities.h"

namespace brellix {
namespace {

TEST(CompletedItemList, CompletionFollowsTheReceivers) {
  const ReceiverId a = newUuid();
  const ReceiverId b = newUuid();
  const ReceiverId stranger = newUuid();

  CompletedItemList none(300);
  EXPECT_TRUE(none.isComplete()) << "no receiver: complete at once";
  EXPECT_TRUE(none.getPendingReceivers().empty());

  CompletedItemList record(300, {a, b});
  EXPECT_FALSE(record.isComplete());
  EXPECT_EQ(record.getPendingReceivers(), (ReceiverList{a, b}));

  // The stranger's mark is stored, but completeness looks only at the two receivers, so both a and
  // b stay pending.
  record.markCompleted(stranger);
  EXPECT_TRUE(record.isCompletedBy(stranger)) << "marks are not tested for membership";
  EXPECT_FALSE(record.isComplete());
  EXPECT_EQ(record.getPendingReceivers(), (ReceiverList{a, b}));

  record.markCompleted(a);
  record.markCompleted(a);
  EXPECT_EQ(record.getPendingReceivers(), ReceiverList{b}) << "a second mark changes nothing";
  EXPECT_TRUE(record.isPendingFor(b));
  EXPECT_FALSE(record.isPendingFor(a));
  EXPECT_FALSE(record.isPendingFor(stranger));

  record.markCompleted(b);
  EXPECT_TRUE(record.isComplete());
  EXPECT_TRUE(record.getPendingReceivers().empty());
}

TEST(CompletedItemList, SetReceiversForgetsCompletionsAndStartsANewLife) {
  const ReceiverId a = newUuid();
  CompletedItemList record(300, {a});
  record.markCompleted(a);
  // A deadline of 1 lies far from any fresh one, so the later check for created() + 300 passes
  // only if setReceivers computes it anew.
  record.setDeadline(1);
  ASSERT_TRUE(record.isComplete());

  record.setReceivers({a});
  EXPECT_FALSE(record.isComplete());
  EXPECT_FALSE(record.isCompletedBy(a));
  // The clock is read after the record was restarted, so one second of slack covers a tick between
  // the two.
  EXPECT_GE(record.created(), brellix::secondsSince1970() - 1);
  EXPECT_EQ(record.deadline(), record.created() + 300);

  record.setReceivers({});
  EXPECT_TRUE(record.isComplete()) << "an empty receiver list is complete";
}

TEST(CompletedItemList, TimeoutCountsFromTheCreationTime) {
  CompletedItemList record(7200);
  const std::int64_t created = record.created();
  // The new time-out replaces 7200 and runs from the stored creation time, not from this call.
  record.setTimeout(600);
  EXPECT_EQ(record.deadline(), created + 600);
  EXPECT_FALSE(record.isOverdue(created + 599));
  // The deadline second itself already counts as overdue: 599 is in time, 600 is not.
  EXPECT_TRUE(record.isOverdue(created + 600));
}

TEST(CompletedItemListBase, CopiesHaveRecordsOfTheirOwn) {
  syslog::SyslogMessage withoutRecord;
  // The time-out is set while the message has no record, so the message must keep it for the
  // record its copy makes.
  withoutRecord.setTimeout(42);
  syslog::SyslogMessage copy(withoutRecord);
  ASSERT_NE(copy.getRecord(), nullptr) << "a copy always has a record";
  EXPECT_EQ(copy.getRecord()->timeout(), 42u);
  EXPECT_EQ(copy.getRecord()->receiverCount(), 0u);

  const ReceiverId a = newUuid();
  const ReceiverId b = newUuid();
  syslog::SyslogMessage source;
  source.setReceivers({a, b});
  source.getRecord()->markCompleted(a);
  syslog::SyslogMessage second(source);
  EXPECT_EQ(second.getPendingReceivers(), ReceiverList{b});
  EXPECT_EQ(second.getRecord()->deadline(), source.getRecord()->deadline());

  second.getRecord()->markCompleted(b);
  EXPECT_TRUE(second.getRecord()->isComplete());
  EXPECT_FALSE(source.getRecord()->isComplete()) << "the source's record is not shared";
}

TEST(CompletedItemListBase, SetReceiversMakesOrRestartsTheRecord) {
  const ReceiverId a = newUuid();
  syslog::SyslogMessage message;
  EXPECT_EQ(message.getRecord(), nullptr);
  EXPECT_TRUE(message.getPendingReceivers().empty());
  message.setReceivers({a});
  ASSERT_NE(message.getRecord(), nullptr);
  EXPECT_EQ(message.getRecord()->timeout(), CompletedItemListBase::kDefaultTimeoutSeconds);
  message.getRecord()->markCompleted(a);
  // The record now exists with a marked, so this call takes the restart path and a becomes pending
  // again.
  message.setReceivers({a});
  EXPECT_EQ(message.getPendingReceivers(), ReceiverList{a});
}

}  // namespace
}  // namespace brellix
