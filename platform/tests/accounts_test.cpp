/*
 * Checks account lookup, logon through PAM, the store of account rights and the cvaccount program
 * that edits it. Each test works under a temporary root of its own; the fixture fills its pam.d
 * folder with password files, and rights live in its "registry" folder. The library's
 * AccountRights and cvaccount open the same store there, so a test can write through one and read
 * through the other. Steps within a test build on the store the earlier ones left. The tests count
 * on the system accounts nobody and daemon, and parts of them are skipped without root or
 * pam_matrix.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/accounts/account_rights.h"
#include "platform/accounts/logon.h"
#include "testsupport/pam_matrix.h"
#include "testsupport/run_program.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_account.h"

namespace {

namespace acc = platform::accounts;
namespace fs = std::filesystem;

using testsupport::kPamMatrix;

// A private PAM configuration under the root: one pam_matrix password file per logon type; each
// line names the PAM service the account may use, as a site grants logon types to accounts.
class AccountsTest : public ::testing::Test {
 protected:
  // Writes the PAM services before each test of the fixture. Both accounts may use the interactive
  // and network services, but only nobody is entered for the service logon itself.
  void SetUp() override {
    // A skip here leaves SetUp and keeps the test body from running, so no test of this fixture
    // runs without the module.
    if (!fs::exists(kPamMatrix)) GTEST_SKIP() << "pam_matrix.so (libpam-wrapper) not installed";
    const fs::path pamd = root_.path() / "pam.d";
    fs::create_directories(pamd);
    // Set explicitly, so that the umask has no say: UnsafePamFolderIsIgnored shows that a folder
    // anyone may write is not used, and the logons need this one.
    fs::permissions(pamd, fs::perms(0755));
    // daemon's password is known to the service logon, but its account is not allowed there.
    const std::string interactive = acc::pamServiceName(acc::LogonType::Interactive);
    writeService(pamd, acc::LogonType::Service,
                 {"nobody:nobody-pw:" + acc::pamServiceName(acc::LogonType::Service),
                  "daemon:daemon-pw:" + interactive});
    writeService(pamd, acc::LogonType::Interactive,
                 {"nobody:nobody-pw:" + interactive, "daemon:daemon-pw:" + interactive});
    writeService(pamd, acc::LogonType::Network,
                 {"nobody:nobody-pw:" + acc::pamServiceName(acc::LogonType::Network),
                  "daemon:daemon-pw:" + acc::pamServiceName(acc::LogonType::Network)});
  }

  // Writes two files for one logon type: the password database, with lines
  // "user:password:service", and the PAM configuration that points to it. The third field is what
  // separates a wrong password from a service the account may not use.
  void writeService(const fs::path& pamd, acc::LogonType type,
                    const std::vector<std::string>& users) {
    const std::string service = acc::pamServiceName(type);
    // Kept beside pam.d and not in it, as PAM takes the files in that folder for service
    // configurations.
    const fs::path passdb = root_.path() / (service + ".passdb");
    // Flushed and closed when the function returns, which is before a test attempts a logon.
    std::ofstream db(passdb);
    for (const auto& user : users) db << user << "\n";
    // Both steps read the same database: auth compares the password, account compares the service.
    // That lets daemon pass the first and fail the second for a service logon. The unnamed stream
    // is closed at the end of this statement.
    std::ofstream(pamd / service) << "auth required " << kPamMatrix << " passdb=" << passdb.string()
                                  << "\naccount required " << kPamMatrix
                                  << " passdb=" << passdb.string() << "\n";
  }

  // gtest makes a new fixture object for each test, so folder modes and rights changed in one do
  // not reach the next.
  testsupport::TempRoot root_;
};

// Tries the logons without the right first, then grants it, logs on, revokes it and tries again.
// The order matters: the cases in the table expect a store in which nobody holds nothing.
TEST_F(AccountsTest, LogonFollowsPamAndTheServiceLogonRight) {
  // Checked first, since the results below mean something only if logons read the fixture's
  // folder.
  ASSERT_EQ(acc::pamConfigFolder(root_.path()), root_.path() / "pam.d");
  const auto nobody = acc::lookupAccount("nobody");
  ASSERT_TRUE(nobody) << nobody.status().toString();
  char host[256] = {};
  // The last byte is left out and stays zero, because a host name cut to fit may come back without
  // a terminator.
  ASSERT_EQ(::gethostname(host, sizeof(host) - 1), 0);
  std::string upperHost(host);
  // In upper case, the name checks that the domain is compared with the host name regardless of
  // case. The cast to unsigned char is needed because toupper is undefined for negative values.
  for (auto& c : upperHost) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string domain, user, password;
    acc::LogonType type;
    std::uint32_t code;
  };
  // Code 0 is success, 1326 is kLogonFailure and 1385 is kLogonTypeNotGranted. A wrong password,
  // an unknown user and a foreign domain share 1326, so the code does not tell which part was
  // wrong.
  const std::vector<Case> before = {
      {".", "nobody", "nobody-pw", acc::LogonType::Interactive, 0},
      {upperHost, "nobody", "nobody-pw", acc::LogonType::Network, 0},
      {".", "nobody", "wrong", acc::LogonType::Interactive, 1326},
      {".", "daemon", "daemon-pw", acc::LogonType::Network, 0},
      {".", "no_such_user_here", "x", acc::LogonType::Interactive, 1326},
      {"OTHERDOMAIN", "nobody", "nobody-pw", acc::LogonType::Interactive, 1326},
      // Valid password, but no service logon in PAM, and without the right in the store.
      {".", "daemon", "daemon-pw", acc::LogonType::Service, 1385},
      {".", "nobody", "nobody-pw", acc::LogonType::Service, 1385},
  };
  for (const auto& c : before) {
    SCOPED_TRACE(c.domain + "\\" + c.user + " " + acc::pamServiceName(c.type));
    auto status = acc::logonUser(c.domain, c.user, c.password, c.type, root_.path());
    EXPECT_EQ(status.code(), c.code) << status.toString();
    // Looks for the password anywhere in the message. For the case whose password is "x" the
    // message may not hold that letter at all, so a change of wording can fail here.
    EXPECT_EQ(status.message().find(c.password), std::string::npos) << "password in the text";
  }

  // logonUser is given the root alone, so the store has to be at this path for the grant to count.
  const acc::AccountRights rights(root_.path() / "registry");
  ASSERT_TRUE(rights.grant(*nobody, acc::kServiceLogonRight));
  ASSERT_TRUE(rights.grant(*nobody, "sEsERVICElOGONrIGHT")) << "granting twice is no change";
  auto held = rights.list(*nobody);
  ASSERT_TRUE(held);
  // One entry, in the constant's spelling: the second grant, in other letter case, neither added
  // an entry nor changed the name.
  EXPECT_EQ(*held, std::vector<std::string>{acc::kServiceLogonRight});
  auto status = acc::logonUser(".", "nobody", "nobody-pw", acc::LogonType::Service, root_.path());
  EXPECT_TRUE(status) << status.toString();
  ASSERT_TRUE(rights.revoke(*nobody, acc::kServiceLogonRight));
  // The same call as the successful one above. Only the right has changed in between, so 1385
  // comes from the store and not from PAM.
  EXPECT_EQ(
      acc::logonUser(".", "nobody", "nobody-pw", acc::LogonType::Service, root_.path()).code(),
      1385u);
}

TEST_F(AccountsTest, UnsafePamFolderIsIgnored) {
  const fs::path pamd = root_.path() / "pam.d";
  // Replaces the mode as a whole and is not subject to the umask, so the folder really is writable
  // by everyone.
  fs::permissions(pamd, fs::perms(0777));
  EXPECT_TRUE(acc::pamConfigFolder(root_.path()).empty()) << "a folder anyone may write";
  fs::permissions(pamd, fs::perms(0755));
  // The folder counts again as soon as its mode is back, so the earlier refusal was not
  // remembered.
  EXPECT_EQ(acc::pamConfigFolder(root_.path()), pamd);
}

TEST_F(AccountsTest, RightsStoreRefusesWritersWithoutAccessAndUnknownAccounts) {
  // A lookup reports 1332, kNoneMapped, where a logon with the same name reports 1326. The next
  // line checks that a foreign domain is not dropped in favour of the local nobody.
  EXPECT_EQ(acc::lookupAccount("no_such_user_here").status().code(), 1332u);
  EXPECT_EQ(acc::lookupAccount("OTHERDOMAIN\\nobody").status().code(), 1332u);
  const acc::AccountRights rights(root_.path() / "registry");
  // The uid is written out, not looked up, so the listing below counts on nobody having 65534 on
  // this system.
  ASSERT_TRUE(rights.grant({"nobody", 65534}, "SeBatchLogonRight"));
  // Placed after the checks that need no root, so those still run for an ordinary user.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a second user to try the store as needs root";
  }
  // The store belongs to root; another user may read but not change it.
  fs::permissions(root_.path(), fs::perms(0755));
  // Drops the user, the group and the supplementary groups; with root's groups kept, group
  // permissions could let the write through.
  auto asNobody = testsupport::runProgram({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                           "--clear-groups", "--", CVACCOUNT_PATH, "--root",
                                           root_.str(), "grant", "nobody"});
  EXPECT_EQ(asNobody.exitCode, 1) << asNobody.output;
  // Code 5 is kAccessDenied. Exit code 1 alone would not tell a refusal from some other failure.
  EXPECT_NE(asNobody.output.find("(code 5)"), std::string::npos) << asNobody.output;
  auto listed = testsupport::runProgram({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                         "--clear-groups", "--", CVACCOUNT_PATH, "--root",
                                         root_.str(), "rights", "nobody"});
  EXPECT_EQ(listed.exitCode, 0) << listed.output;
  // Compares the whole output, which also shows that the refused grant left no second right
  // behind.
  EXPECT_EQ(listed.output, "SeBatchLogonRight\n");
}

// Each line says what the command did: a second grant or revoke changes nothing and says so
// rather than claiming the change again.
TEST(CvaccountRights, SaysWhetherAGrantOrRevokeChangedAnything) {
  testsupport::TempRoot root;
  struct Step {
    const char* command;
    const char* said;
  };
  // The steps share one store and depend on their order: the first revoke finds nothing, the first
  // grant adds the right, and the last revoke finds it gone again. Each text stops before the uid,
  // whose value depends on the system.
  const Step steps[] = {{"revoke", "not held, nothing revoked: SeBatchLogonRight (nobody, uid "},
                        {"grant", "granted SeBatchLogonRight (nobody, uid "},
                        {"grant", "already held: SeBatchLogonRight (nobody, uid "},
                        {"revoke", "revoked SeBatchLogonRight (nobody, uid "},
                        {"revoke", "not held, nothing revoked: SeBatchLogonRight (nobody, uid "}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.said);
    const auto result = testsupport::runProgram(
        {CVACCOUNT_PATH, "--root", root.str(), step.command, "nobody", "SeBatchLogonRight"});
    // A step that changes nothing still exits with 0; the text is what tells it apart.
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_TRUE(result.output.starts_with(step.said)) << result.output;
  }
}

// A right stays with the account it was granted to: once that account is gone, its uid's record
// is listed as a deleted account's and revoked by that name or by uid, and an account that has
// the uid now holds none of it. Steps through cvaccount, in order, on one store: nobody's uid
// stands for the uid a deleted account "cvgone" left to it.
TEST(CvaccountRights, ARightOfADeletedAccountIsListedAndRevokedButNotInherited) {
  testsupport::TempRoot root;
  const acc::AccountRights store(root.path() / "registry");
  const auto nobody = acc::lookupAccount("nobody");
  ASSERT_TRUE(nobody) << nobody.status().toString();
  const std::string uid = std::to_string(nobody->uid);
  // Written through the library because cvaccount cannot do it: a step below shows its grant
  // failing to look up cvgone. The listings expect the two rights in the order granted here, which
  // is not alphabetical.
  ASSERT_TRUE(store.grant({"cvgone", nobody->uid}, acc::kServiceLogonRight));
  ASSERT_TRUE(store.grant({"cvgone", nobody->uid}, "SeBatchLogonRight"));
  struct Step {
    std::vector<std::string> words;
    // In these steps 0 means done or nothing to do, 1 a request that failed, and 2 a command line
    // that was not accepted.
    int exitCode;
    std::string said;  // the whole output, or what it begins with when `isPrefix`
    bool isPrefix = false;
  };
  const std::string header = "UID\tACCOUNT\tRIGHTS\n";
  // The first steps leave the deleted account's rights in place and show them blocking a grant to
  // nobody. The two successful revokes then empty the store, so "rights" prints just its header
  // and a revoke by uid fails, although nobody has that uid. After that the same grant to nobody
  // succeeds. Moving a step changes what the later ones should print.
  const std::vector<Step> steps = {
      {{"rights"}, 0, header + uid + "\tcvgone (deleted)\tSeServiceLogonRight,SeBatchLogonRight\n"},
      {{"rights", "nobody"}, 0, ""},
      {{"rights", "cvgone"}, 0, "SeServiceLogonRight\nSeBatchLogonRight\n"},
      {{"grant", "nobody"},
       1,
       "cvaccount: grant SeServiceLogonRight: grant SeServiceLogonRight to nobody (uid " + uid +
           "): uid " + uid + " holds rights granted to the account cvgone, ",
       true},
      {{"grant", "cvgone"}, 1, "cvaccount: look up cvgone: ", true},
      {{"revoke", "nobody"},
       0,
       "not held, nothing revoked: SeServiceLogonRight (nobody, uid " + uid + ")\n"},
      {{"revoke", "cvgone"}, 0, "revoked SeServiceLogonRight (cvgone, uid " + uid + ")\n"},
      {{"revoke", "--uid", uid, "SeBatchLogonRight"},
       0,
       "revoked SeBatchLogonRight (cvgone, uid " + uid + ")\n"},
      {{"rights"}, 0, header},
      {{"revoke", "--uid", uid}, 1, "cvaccount: look up uid " + uid + ": ", true},
      {{"revoke", "--uid", "x1"}, 2, "cvaccount: --uid", true},
      {{"revoke", "nobody", "--uid"}, 2, "cvaccount: unknown option", true},
      {{"grant", "--uid", uid}, 2, "cvaccount: unknown option", true},
      {{"grant", "nobody"}, 0, "granted SeServiceLogonRight (nobody, uid " + uid + ")\n"},
      {{"rights"}, 0, header + uid + "\tnobody\tSeServiceLogonRight\n"},
      {{"rights", "nobody"}, 0, "SeServiceLogonRight\n"},
  };
  for (const Step& step : steps) {
    std::vector<std::string> command = {CVACCOUNT_PATH, "--root", root.str()};
    command.insert(command.end(), step.words.begin(), step.words.end());
    std::string line;
    for (const auto& word : step.words) line += word + " ";
    SCOPED_TRACE(line);
    const auto result = testsupport::runProgram(command);
    EXPECT_EQ(result.exitCode, step.exitCode) << result.output;
    // Used for error messages, where the test fixes the beginning and leaves the rest open; other
    // outputs must match to the last byte.
    if (step.isPrefix) {
      EXPECT_TRUE(result.output.starts_with(step.said)) << result.output;
    } else {
      EXPECT_EQ(result.output, step.said);
    }
  }
}

// An account deleted after its grant: what it was granted is listed under its name, marked
// deleted, and revoked by that name.
TEST(CvaccountRights, AGrantOutlivesItsAccountOnlyAsADeletedAccountsRecord) {
  if (::geteuid() != 0) GTEST_SKIP() << "making an account needs root";
  testsupport::TempRoot root;
  // Takes the words by value, since it puts the program and root in front of them.
  auto cvaccount = [&](std::vector<std::string> words) {
    words.insert(words.begin(), {CVACCOUNT_PATH, "--root", root.str()});
    return testsupport::runProgram(words);
  };
  // Declared outside the block below because they are needed after the account object is gone.
  std::string name;
  uid_t uid = 0;
  {
    // Lives only in this block: the steps after it expect the account to have been deleted when
    // the block ends. A failed assertion inside also leaves through the destructor.
    const testsupport::TestAccount account("cvrg");
    name = account.name();
    uid = account.uid();
    // No right is named, and the listing below expects SeServiceLogonRight as the default.
    const auto granted = cvaccount({"grant", name});
    ASSERT_EQ(granted.exitCode, 0) << granted.output;
  }
  // Ends before the "(deleted)" mark, so the last check would find the row with or without it.
  const std::string row = std::to_string(uid) + "\t" + name;
  const auto listed = cvaccount({"rights"});
  EXPECT_EQ(listed.exitCode, 0) << listed.output;
  EXPECT_NE(listed.output.find(row + " (deleted)\tSeServiceLogonRight\n"), std::string::npos)
      << listed.output;
  // The system no longer knows this name, so the revoke has to find it in the store's record.
  const auto revoked = cvaccount({"revoke", name});
  EXPECT_EQ(revoked.exitCode, 0) << revoked.output;
  EXPECT_EQ(revoked.output,
            "revoked SeServiceLogonRight (" + name + ", uid " + std::to_string(uid) + ")\n");
  EXPECT_EQ(cvaccount({"rights"}).output.find(row), std::string::npos);
}

}  // namespace
