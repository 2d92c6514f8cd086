/*
 * Follows a protected password from the registry through CCorvaneRead to the decrypted text. SetUp
 * writes the account's type and login below the machine root and makes a blob; a test then stores
 * that blob, or a changed copy, at the same path below the user root and calls load(). The
 * second-user test hands the blob straight to an account object instead. The legacy test fills a
 * group key, where the reader itself has to make accounts out of name and password pairs.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agentconfig/corvane_read.h"
#include "agentconfig/protected_strings.h"
#include "agentconfig/tests/as_other_user.h"
#include "agentconfig/tests/reader_fixture.h"
#include "platform/registry/encoding.h"

namespace {

using readertest::ReaderTest;

constexpr const char* kAccountKey = "Software\\brellix\\Corvane\\Authentication\\acct-1";

class ProtectedPassword : public ReaderTest {
 protected:
  void SetUp() override {
    // The machine half of the account holds no password; that is stored at the same path in the
    // user half. The last part of the path, acct-1, is the id the tests later pass to
    // GetWindowsAccount.
    platform::registry::Key account = machineKey(kAccountKey);
    ASSERT_TRUE(account.setValue("type", platform::registry::kTypeDword,
                                 platform::registry::encodeDword(0)));
    ASSERT_TRUE(account.setValue("windows_login", platform::registry::kTypeSz,
                                 platform::registry::encodeString("CORP\\svc")));
    std::string why;
    ASSERT_EQ(brellix::protectString("Secret1", blob_, &why), 0u) << why;
  }

  // Has to run before load(), because the readers run there.
  void storeBlob(const std::vector<std::uint8_t>& blob) {
    platform::registry::Key user = userKey(kAccountKey);
    ASSERT_TRUE(user.setValue("windows_password", platform::registry::kTypeBinary, blob));
  }

  std::vector<std::uint8_t> blob_;
};

TEST_F(ProtectedPassword, ReadsBackForTheUserWhoStoredIt) {
  storeBlob(blob_);
  auto reader = load();
  const brellix::UserWindowsAccount* account = reader->GetWindowsAccount("acct-1");
  ASSERT_NE(account, nullptr);
  EXPECT_TRUE(account->hasPassword());
  brellix::DecryptedString password = account->decryptPassword();
  EXPECT_TRUE(password.ok) << password.errorText;
  EXPECT_EQ(password.getText(), "Secret1");
}

TEST_F(ProtectedPassword, ChangedByteGivesAnError) {
  std::vector<std::uint8_t> changed = blob_;
  // Flipping one bit keeps the length, so the error has to come from the content of the blob and
  // not from its size.
  changed.back() ^= 0x01;
  storeBlob(changed);
  auto reader = load();
  const brellix::UserWindowsAccount* account = reader->GetWindowsAccount("acct-1");
  // A damaged password must not make the account vanish: it is still found, and the error appears
  // only when decrypting.
  ASSERT_NE(account, nullptr);
  brellix::DecryptedString password = account->decryptPassword();
  EXPECT_FALSE(password.ok);
  EXPECT_TRUE(password.text.empty());
  EXPECT_NE(password.error, 0u);
  EXPECT_FALSE(password.errorText.empty());
}

TEST_F(ProtectedPassword, AnotherUserGetsAnEmptyPasswordAndAnError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  // Other users need read and search rights on the temporary root. Without them the second user
  // could fail just because the directory is closed to it.
  std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
  const std::string answer = readertest::runAsOtherUser([this] {
    brellix::UserWindowsAccount account("CORP\\svc", "", "", "acct-1");
    account.setProtectedPassword(blob_);
    brellix::DecryptedString password = account.decryptPassword();
    // Status, text and error are joined into one string because the callback returns a single
    // string. A refused password with an error text gives "failed||" followed by that text.
    return std::string(password.ok ? "ok" : "failed") + "|" + password.text + "|" +
           password.errorText;
  });
  // Matching "failed||" at position 0 also proves that the password is empty, since nothing stands
  // between the two bars. The size check below then proves that an error text follows.
  EXPECT_EQ(answer.rfind("failed||", 0), 0u) << answer;
  EXPECT_GT(answer.size(), std::string("failed||").size()) << "no error text";
}

TEST_F(ProtectedPassword, LegacyPairsShareOneAccount) {
  // Two computers of one group store the same user and password of an older configuration; a
  // third pair that only differs in where user name and password split gets its own account.
  const std::string group = "Software\\brellix\\Corvane\\Filtergroups\\G";
  // In the older layout "total" gives the number of computers and the values "0", "1" and "2" name
  // them. The user key at the same path holds the matching N_user and N_pwd values.
  platform::registry::Key g = machineKey(group);
  auto dword = [](std::uint32_t v) { return platform::registry::encodeDword(v); };
  auto text = [](const char* v) { return platform::registry::encodeString(v); };
  ASSERT_TRUE(g.setValue("total", platform::registry::kTypeDword, dword(3)));
  ASSERT_TRUE(g.setValue("0", platform::registry::kTypeSz, text("a")));
  ASSERT_TRUE(g.setValue("1", platform::registry::kTypeSz, text("b")));
  ASSERT_TRUE(g.setValue("2", platform::registry::kTypeSz, text("c")));
  platform::registry::Key u = userKey(group);
  std::vector<std::uint8_t> pw1, pw2;
  ASSERT_EQ(brellix::protectString("pw", pw1), 0u);
  ASSERT_EQ(brellix::protectString("wpw", pw2), 0u);
  // Computers 0 and 1 get the same user name and the very same blob bytes; computer 2 differs in
  // both.
  ASSERT_TRUE(u.setValue("0_user", platform::registry::kTypeSz, text("user")));
  ASSERT_TRUE(u.setValue("0_pwd", platform::registry::kTypeBinary, pw1));
  ASSERT_TRUE(u.setValue("1_user", platform::registry::kTypeSz, text("user")));
  ASSERT_TRUE(u.setValue("1_pwd", platform::registry::kTypeBinary, pw1));
  ASSERT_TRUE(u.setValue("2_user", platform::registry::kTypeSz, text("use")));
  ASSERT_TRUE(u.setValue("2_pwd", platform::registry::kTypeBinary, pw2));
  auto reader = load();
  ASSERT_EQ(reader->computerCount(), 3);
  // The id is made by the reader, so the test compares ids with each other and expects no fixed
  // text. The reference points into the reader's computer entry and is valid only while that
  // lives.
  const std::string& a = reader->computer(0)->credentialsId;
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(reader->computer(1)->credentialsId, a);
  EXPECT_NE(reader->computer(2)->credentialsId, a);
  EXPECT_EQ(reader->accountCount(), 3u);  // acct-1 and the two legacy pairs
  const brellix::UserWindowsAccount* account = reader->GetWindowsAccount(a);
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(account->userName, "user");
  EXPECT_EQ(account->decryptPassword().getText(), "pw");
}

}  // namespace
