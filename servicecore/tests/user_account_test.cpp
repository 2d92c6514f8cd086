/*
 * Checks account records and the secret strings they hold: default values, id generation, copying,
 * and the erasure of password text. Erasure is observed in two ways, because short text sits
 * inside the object and long text sits in a heap block. For the short form a test builds the
 * object in a byte array and searches those bytes afterwards. For the long form a memory resource
 * that inspects returned blocks is installed as the default before the record is created, and
 * stays installed until the record and its copy are gone.
 */
#include "servicecore/user_account.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <new>
#include <regex>
#include <string>
#include <vector>

namespace brellix {
namespace {

// Hands out heap blocks and, when one comes back, records whether it still held a secret.
class WatchingResource : public std::pmr::memory_resource {
 public:
  explicit WatchingResource(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {}

  int releasedBlocks() const { return released_; }
  const std::vector<std::string>& leaks() const { return leaks_; }

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  // The search has to run before the block goes back upstream, since its bytes may not be read
  // after that. A secret is recorded once for each block that still contains it. An empty secret
  // would match every block, so only non-empty ones make sense here.
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    const std::string_view block(static_cast<const char*>(p), bytes);
    for (const auto& secret : secrets_) {
      if (block.find(secret) != std::string_view::npos) leaks_.push_back(secret);
    }
    ++released_;
    std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
  }
  // Equality is identity, so memory taken from one watcher is not treated as interchangeable with
  // another's, and its count and leak list stay its own.
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::vector<std::string> secrets_;
  std::vector<std::string> leaks_;
  int released_ = 0;
};

// Installs a memory resource as the default for the lifetime of the object.
class ScopedDefaultResource {
 public:
  // set_default_resource returns the resource it replaces, which the destructor puts back. The
  // default is process-wide, and the installed resource must outlive both this object and each
  // block handed out through it.
  explicit ScopedDefaultResource(std::pmr::memory_resource* r)
      : old_(std::pmr::set_default_resource(r)) {}
  ~ScopedDefaultResource() { std::pmr::set_default_resource(old_); }

 private:
  std::pmr::memory_resource* old_;
};

TEST(SnmpUser, DefaultRecordHasTheDocumentedDefaultsAndAFreshId) {
  snmp::SnmpUser user;
  EXPECT_EQ(user.kind, UserAccount::kSnmpCredentials);
  EXPECT_EQ(user.name, "");
  EXPECT_EQ(user.community, "duzuru");
  EXPECT_EQ(user.getCommunity(), "duzuru");
  EXPECT_EQ(user.engineId, "");
  EXPECT_TRUE(user.authPassword.empty());
  EXPECT_TRUE(user.privPassword.empty());
  EXPECT_EQ(user.authAlgorithm, 1);
  EXPECT_EQ(user.privAlgorithm, 1);
  EXPECT_EQ(user.lastError, "");
  // The 4 that opens the third group is the UUID version, and one of 8, 9, a or b opening the
  // fourth is the variant. regex_match needs the whole string to fit, so braces or upper-case
  // digits would fail.
  static const std::regex kV4Uuid(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(user.id, kV4Uuid)) << user.id;

  snmp::SnmpUser other;
  EXPECT_NE(user.id, other.id);
}

TEST(UserAccount, GivenIdIsKeptAndEmptyIdIsGenerated) {
  UserAccount given("Display", UserAccount::kWindowsAccount, "{my-id}");
  EXPECT_EQ(given.id, "{my-id}");
  EXPECT_EQ(given.name, "Display");
  EXPECT_EQ(given.kind, 0);

  UserAccount generated("x", UserAccount::kWindowsAccount, "");
  // 32 hex digits and 4 hyphens make 36 characters.
  EXPECT_EQ(generated.id.size(), 36u);
}

TEST(SnmpUser, CopiesCarryEveryFieldAndOwnTheirPasswords) {
  auto original = std::make_unique<snmp::SnmpUser>();
  original->name = "router";
  original->community = "v3user";
  original->engineId = "80001f8880";
  original->authPassword = "authentication-secret";
  // The algorithms 0 and 2 both differ from the default of 1, so a copy that dropped either field
  // would show.
  original->authAlgorithm = 0;
  original->privPassword = "privacy-secret";
  original->privAlgorithm = 2;

  snmp::SnmpUser copy(*original);
  snmp::SnmpUser assigned;
  assigned = *original;
  // The original goes before the checks, so copies that merely pointed at its password buffers
  // would be reading freed memory.
  original.reset();

  for (const snmp::SnmpUser* u : {&copy, &assigned}) {
    EXPECT_EQ(u->name, "router");
    EXPECT_EQ(u->community, "v3user");
    EXPECT_EQ(u->engineId, "80001f8880");
    EXPECT_EQ(u->authPassword, "authentication-secret");
    EXPECT_EQ(u->authAlgorithm, 0);
    EXPECT_EQ(u->privPassword, "privacy-secret");
    EXPECT_EQ(u->privAlgorithm, 2);
    EXPECT_EQ(u->kind, UserAccount::kSnmpCredentials);
  }
  // Each new record gets its own id, so these two match only if both construction and assignment
  // carried over the original's.
  EXPECT_EQ(copy.id, assigned.id);
}

TEST(SnmpUser, DestructionOverwritesShortPasswordsInsideTheRecord) {
  // Short passwords live in the record itself; look at its storage after the destructor ran.
  alignas(snmp::SnmpUser) unsigned char storage[sizeof(snmp::SnmpUser)];
  auto* user = new (storage) snmp::SnmpUser();
  user->authPassword = "aUthPw1";
  user->privPassword = "pRivPw2";
  const std::string_view before(reinterpret_cast<const char*>(storage), sizeof(storage));
  // Shows that the search can find a password while the record lives; otherwise the checks after
  // destruction would pass without proving anything.
  ASSERT_NE(before.find("aUthPw1"), std::string_view::npos);

  // The record was placed in a local array, so its destructor is called by hand and nothing is
  // deleted; the array stays in scope to be searched.
  user->~SnmpUser();

  const std::string_view after(reinterpret_cast<const char*>(storage), sizeof(storage));
  EXPECT_EQ(after.find("aUthPw1"), std::string_view::npos);
  EXPECT_EQ(after.find("pRivPw2"), std::string_view::npos);
}

TEST(SnmpUser, DestructionOverwritesLongPasswordsBeforeTheirMemoryIsReleased) {
  const std::string auth(64, 'A');
  const std::string priv = "a-rather-long-privacy-passphrase-that-needs-the-heap";
  WatchingResource watcher({auth, priv});
  {
    // Declared before the records, so it is destroyed after them and their blocks come back while
    // the watcher is still the default. The local std::string values use the standard allocator,
    // so their plain text never reaches the watcher.
    ScopedDefaultResource scope(&watcher);
    auto user = std::make_unique<snmp::SnmpUser>();
    user->authPassword = auth;
    user->privPassword = priv;
    // Replacing a password releases the old buffer, which must not hold it either.
    user->authPassword = auth + auth;
    user->authPassword = auth;
    snmp::SnmpUser copy(*user);
    user.reset();
    EXPECT_EQ(copy.authPassword, auth) << "a copy keeps its own passwords";
  }
  // Guards against an empty pass: if the passwords bypassed the watcher, there would be no leaks
  // to report either.
  EXPECT_GE(watcher.releasedBlocks(), 4);
  // The streamed message is evaluated only when the check fails, so the index is never applied to
  // an empty list.
  EXPECT_TRUE(watcher.leaks().empty()) << "a released block still held " << watcher.leaks()[0];
}

TEST(SecretString, MoveLeavesNoCopyInTheSource) {
  alignas(SecretString) unsigned char storage[sizeof(SecretString)];
  auto* source = new (storage) SecretString("short1");
  SecretString target(std::move(*source));
  EXPECT_EQ(target, "short1");
  // The source is searched before its destructor runs, so a clean result is owed to the move
  // itself and not to destruction.
  const std::string_view left(reinterpret_cast<const char*>(storage), sizeof(storage));
  EXPECT_EQ(left.find("short1"), std::string_view::npos);
  source->~SecretString();

  SecretString a("first-secret-long-enough-for-the-heap");
  SecretString b("second");
  b = std::move(a);
  EXPECT_EQ(b, "first-secret-long-enough-for-the-heap");
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
}

TEST(SecretString, SelfAssignmentFromItsOwnTextKeepsIt) {
  SecretString s("keep-me");
  // The assigned view points into the string's own buffer: offset 5 of "keep-me" is "me". An
  // assignment that erased or released the old text before copying the new would lose it.
  s = s.view().substr(5);
  EXPECT_EQ(s, "me");
  const SecretString& alias = s;
  s = alias;
  EXPECT_EQ(s, "me");
}

}  // namespace
}  // namespace brellix
