/*
 * Runs PostgreSQL and MariaDB servers for tests, started when a test first asks for one, and
 * builds the ODBC connection strings that reach them. A server's get() runs its setUp() once: that
 * fills a temporary data folder through runCommand(), then ServerProcess::start() launches the
 * server and waits until it reports ready. The outcome is kept as an instance or as a reason to
 * skip. SQL for preparing and inspecting databases goes through the command-line clients over a
 * Unix socket, while the connection strings use TCP on 127.0.0.1. A GoogleTest environment writes
 * the ODBC configuration before the tests and stops the started servers after them.
 */
#include "testsupport/database_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "testsupport/tcp_ports.h"

// Child programs are given this environment, so they also see ODBCSYSINI and ODBCINI once
// OdbcConfig has set them.
extern char** environ;

namespace dbtest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Looks one level below /usr/lib, where multiarch systems keep drivers, for example
// /usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so.
std::string findDriverLibrary(const std::string& file) {
  for (const auto& entry : fs::directory_iterator("/usr/lib")) {
    const auto candidate = entry.path() / "odbc" / file;
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate.string();
  }
  // A name without a slash leaves the search to the dynamic loader.
  return file;
}

// Paths are compared as text, so with versions 15 and 16 installed the programs of 16 are taken.
// Empty when there is none, which setUp() turns into a skip reason.
std::string findPostgresBin(const std::string& program) {
  std::error_code ec;
  std::string best;
  if (fs::exists("/usr/lib/postgresql", ec)) {
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql")) {
      const auto candidate = entry.path() / "bin" / program;
      if (fs::exists(candidate, ec) && candidate.string() > best) best = candidate.string();
    }
  }
  return best;
}

// A descriptor that becomes readable when the process ends (the glibc wrapper of this
// release is declared without C linkage).
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The time left as a poll() timeout. A deadline already passed gives 0, since a negative timeout
// would make poll() wait without limit.
int waitMilliseconds(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for the child to end until the deadline; true when it was reaped.
bool reapUntil(pid_t pid, Clock::time_point deadline) {
  const int pidfd = pidfdOpen(pid);
  if (pidfd >= 0) {
    pollfd entry{pidfd, POLLIN, 0};
    ::poll(&entry, 1, waitMilliseconds(deadline));
    ::close(pidfd);
  }
  int status = 0;
  // WNOHANG returns 0 for a child that is still running, so false leaves the caller to end and
  // reap it.
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Shared by both servers' createDatabase(). With the process id it keeps names apart: in process
// 4242 the prefix "app" gives app_4242_0, then app_4242_1.
std::atomic<int> databaseCounter{0};

// Writes the two ODBC files and points this process at them through the environment. The
// PostgreSQL port is chosen here, before any server exists, because odbc.ini has to name it;
// PostgresServer::setUp() later starts the server on that same port.
struct OdbcConfig {
  testsupport::TempDir dir{"corvane-odbc"};
  int postgresPort = testsupport::freePort();

  OdbcConfig() {
    const auto psql = findDriverLibrary("psqlodbcw.so");
    const auto psqlAnsi = findDriverLibrary("psqlodbca.so");
    const auto maria = findDriverLibrary("libmaodbc.so");
    const auto sqlite = findDriverLibrary("libsqlite3odbc.so");
    // The section names are what "driver=" in the connection strings refers to, so a rename here
    // must be made there too. The MySQL name leads to the MariaDB library.
    std::ofstream drivers(dir.path() / "odbcinst.ini");
    drivers << "[PostgreSQL Unicode]\nDriver=" << psql << "\n\n"
            << "[PostgreSQL ANSI]\nDriver=" << psqlAnsi << "\n\n"
            << "[MariaDB Unicode]\nDriver=" << maria << "\n\n"
            << "[MySQL ODBC 5.1 Driver]\nDriver=" << maria << "\n\n"
            << "[SQLite3]\nDriver=" << sqlite << "\n";
    drivers.close();
    std::ofstream sources(dir.path() / "odbc.ini");
    // The data source holds no user or password; whoever connects through it has to supply them.
    sources << "[" << kPostgresDsn
            << "]\nDriver=PostgreSQL Unicode\nServername=127.0.0.1\nPort=" << postgresPort
            << "\nDatabase=" << kPostgresDsnDatabase << "\n";
    sources.close();
    ::setenv("ODBCSYSINI", dir.str().c_str(), 1);
    ::setenv("ODBCINI", (dir.path() / "odbc.ini").c_str(), 1);
  }
};

// The first call writes the files and later calls return the same object, so the folder and port
// stay fixed until the program exits.
OdbcConfig& odbcConfig() {
  static OdbcConfig config;
  return config;
}

// Declared ahead because TearDown() needs it, while the instances it stops are defined further
// down.
void stopStartedServers();

// SetUp() creates the ODBC configuration even if no test starts a server, so the variables are in
// place before the first test runs.
class ServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { odbcConfig(); }
  // Only the servers a test started: asking for one here would start it.
  void TearDown() override { stopStartedServers(); }
};

// Registered during static initialisation, which is before RUN_ALL_TESTS() can run. GoogleTest
// takes ownership and deletes the object, so nothing here does.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

// Giving a file to another user takes root, which setUp() checks before it gets here.
bool chownTo(const fs::path& path, const passwd& user) {
  return ::chown(path.c_str(), user.pw_uid, user.pw_gid) == 0;
}

}  // namespace

// Keeps its own copy of the path so that the returned reference stays valid between calls. The
// first call also creates the configuration if it is not there yet.
const std::string& odbcConfigDir() {
  static const std::string dir = odbcConfig().dir.str();
  return dir;
}

std::string testDataDir() { return CORVANE_DATABASE_TEST_DATA; }

// Runs a program to its end with standard output and error merged in `output`. If it cannot be
// started, the exit code keeps its initial value and, when the spawn itself failed, `output` says
// why.
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input,
                         int timeoutSeconds) {
  CommandResult result;
  int out[2];
  int in[2];
  // Close-on-exec keeps these descriptors out of other programs started meanwhile; a stray copy of
  // out[1] would hold back the end of output. The copies made by dup2 as 0, 1 and 2 do not carry
  // the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return result;
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> args;
  // The cast only fits the parameter type: posix_spawnp() does not change the strings, and argv
  // outlives the call.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The child's pipe ends are closed here next. With out[1] still open in this process, the read
  // loop below would not see the end of output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    result.output = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return result;
  }
  // Small inputs only: written before the output is read.
  if (!input.empty()) {
    const ssize_t written = ::write(in[1], input.data(), input.size());
    (void)written;  // a program that stops reading early shows it in its output
  }
  ::close(in[1]);
  // One limit for the whole run, not for each read: with 120 s allowed and output arriving after
  // 50 s, the next poll waits at most 70 s.
  const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  char buffer[4096];
  for (;;) {
    pollfd entry{out[0], POLLIN, 0};
    const int ready = ::poll(&entry, 1, waitMilliseconds(deadline));
    // SIGKILL cannot be caught or ignored, so the blocking waitpid() below returns. Output read so
    // far is kept, with the note added after it.
    if (ready <= 0) {
      ::kill(pid, SIGKILL);
      result.output += "\n[timed out]";
      break;
    }
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    // Zero means that the last holder of the pipe's write end has closed it, including programs
    // the child itself started.
    if (n <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit with status 3 gives 3 and death by a signal gives -1, so a run killed at the timeout
  // fails a check for 0.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Does nothing after an earlier stop(), which has set pid_ to -1.
ServerProcess::~ServerProcess() { stop(SIGKILL, 10); }

// Uses the systemd notify protocol: the server finds a datagram socket's path in NOTIFY_SOCKET and
// sends "READY=1" there once it accepts connections. Returns an empty string on success; otherwise
// an error text, with no child left running.
std::string ServerProcess::start(const std::vector<std::string>& argv,
                                 const std::string& notifyPath, const std::string& logPath,
                                 int timeoutSeconds) {
  const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path has to fit in sun_path with its final zero: at most 107 characters on Linux. The
  // unlink that follows is needed because bind() fails on a path that already exists.
  std::strncpy(address.sun_path, notifyPath.c_str(), sizeof address.sun_path - 1);
  ::unlink(notifyPath.c_str());
  if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (sock >= 0) ::close(sock);
    return "cannot bind the notify socket " + notifyPath + ": " + std::strerror(errno);
  }
  // The server may run as another user.
  ::chmod(notifyPath.c_str(), 0777);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // An inherited NOTIFY_SOCKET, as under a systemd service, is left out: with two entries of one
    // name the server could pick the wrong one. 14 is the length of the compared prefix.
    if (std::strncmp(*entry, "NOTIFY_SOCKET=", 14) != 0) environment.emplace_back(*entry);
  }
  environment.push_back("NOTIFY_SOCKET=" + notifyPath);
  std::vector<char*> env;
  // These pointers lead into the strings of `environment`, so it must not grow from here on.
  for (auto& entry : environment) env.push_back(entry.data());
  env.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The file is opened before the program is executed, still as the current user, so a server that
  // then changes user can write to it. Appending keeps the log of an earlier start.
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  // Has to follow the open above, as it copies descriptor 1.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ::close(sock);
    // Keeps a later stop() or the destructor from signalling a process that was not started.
    pid_ = -1;
    return "cannot start " + argv[0] + ": " + std::strerror(rc);
  }
  const int pidfd = pidfdOpen(pid_);
  const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  std::string error;
  for (;;) {
    pollfd entries[2] = {{sock, POLLIN, 0}, {pidfd, POLLIN, 0}};
    // Without a pidfd only the socket is watched, and entries[1].revents stays 0 for the check
    // below.
    const int ready = ::poll(entries, pidfd >= 0 ? 2 : 1, waitMilliseconds(deadline));
    if (ready <= 0) {
      error = argv[0] + " did not report ready within " + std::to_string(timeoutSeconds) + " s";
      break;
    }
    // Checked before the socket, so a server that has already ended counts as failed even if a
    // message from it is waiting.
    if (entries[1].revents != 0) {
      error = argv[0] + " ended during start-up";
      break;
    }
    char message[1024];
    // Does not block: poll() reported an event, and it was not the pidfd's. Other messages, such
    // as a lone "STATUS=...", lead to another round against the same deadline.
    const ssize_t n = ::recv(sock, message, sizeof message - 1, 0);
    if (n > 0 &&
        std::string(message, static_cast<std::size_t>(n)).find("READY=1") != std::string::npos) {
      break;
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  ::close(sock);
  ::unlink(notifyPath.c_str());
  // Also reaps the child and sets pid_ back to -1, so start() can be called again.
  if (!error.empty()) stop(SIGKILL, 10);
  return error;
}

// Sends `signal`, allows `timeoutSeconds` for an orderly end, then kills. The child is reaped on
// both paths, and a repeated call returns at once.
void ServerProcess::stop(int signal, int timeoutSeconds) {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  if (!reapUntil(pid_, Clock::now() + std::chrono::seconds(timeoutSeconds))) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

// ---- PostgreSQL ----

namespace {
// For each server: the flag that makes set-up run once, the running instance or null, and the
// reason when set-up failed. The flags are not reset, so after stopStartedServers() get() returns
// null instead of starting a server again.
std::once_flag postgresOnce;
PostgresServer* postgresInstance = nullptr;
std::string postgresSkip;
std::once_flag mariaOnce;
MariaDbServer* mariaInstance = nullptr;
std::string mariaSkip;

// Stops the servers and removes their data folders (a MariaDB folder alone is ~180 MB).
void stopStartedServers() {
  // Stopped before the delete so that the server gets its own shutdown signal and up to 60 s.
  if (postgresInstance != nullptr) postgresInstance->stop();
  delete postgresInstance;
  postgresInstance = nullptr;
  if (mariaInstance != nullptr) mariaInstance->stop();
  delete mariaInstance;
  mariaInstance = nullptr;
}
}  // namespace

// The first caller starts the server while concurrent callers wait in call_once. A failed set-up
// is remembered and not tried again: null is returned and skipReason() tells why.
PostgresServer* PostgresServer::get() {
  std::call_once(postgresOnce, [] {
    auto* server = new PostgresServer();
    postgresSkip = server->setUp();
    if (postgresSkip.empty()) {
      postgresInstance = server;
    } else {
      delete server;
    }
  });
  return postgresInstance;
}

// Has a meaning only after get(); before that it is empty.
const std::string& PostgresServer::skipReason() { return postgresSkip; }

// Returns an empty string when the server is ready, otherwise the reason to skip. PostgreSQL
// refuses to run as root, so root is needed here to switch to the postgres user.
std::string PostgresServer::setUp() {
  if (::geteuid() != 0) return "PostgreSQL tests need root to start the server as postgres";
  // Points to storage that the C library reuses, so no other user lookup may come before its last
  // use below.
  const passwd* user = ::getpwnam("postgres");
  if (user == nullptr) return "no user postgres to run PostgreSQL as";
  const auto initdb = findPostgresBin("initdb");
  const auto postgres = findPostgresBin("postgres");
  if (initdb.empty() || postgres.empty()) return "PostgreSQL server programs not installed";
  odbcConfig();
  // Must be the configuration's port, because odbc.ini already names it.
  port_ = odbcConfig().postgresPort;
  dir_ = std::make_unique<testsupport::TempDir>("corvane-pg");
  const auto& dir = dir_->path();
  // The temporary stream closes at the end of this statement, so the password is in the file
  // before initdb reads it.
  std::ofstream(dir / "pw") << adminPassword_ << "\n";
  // initdb runs as postgres: it has to create "data" in this folder and read the password file.
  // The server later puts its socket here too.
  if (!chownTo(dir, *user) || !chownTo(dir / "pw", *user)) return "cannot chown the PG folder";
  const std::vector<std::string> asPostgres = {"setpriv", "--reuid=postgres", "--regid=postgres",
                                               "--clear-groups", "--"};
  auto args = asPostgres;
  // Socket connections need no password, which tryPsql() relies on; TCP connections must give one,
  // so connection strings are really checked.
  for (const char* arg : {"-U", "postgres", "--auth-local=trust", "--auth-host=scram-sha-256", "-E",
                          "UTF8", "--locale=C.UTF-8", "-N"}) {
    args.emplace_back(arg);
  }
  // Puts the program straight after "--", at index 5, ahead of the options already appended:
  // setpriv ... -- initdb -U postgres ...
  args.insert(args.begin() + static_cast<long>(asPostgres.size()), initdb);
  args.push_back("-D");
  args.push_back((dir / "data").string());
  args.push_back("--pwfile=" + (dir / "pw").string());
  const auto init = runCommand(args, {}, 120);
  if (init.exitCode != 0) return "initdb failed: " + init.output;
  start();
  // start() returns nothing and reports an error as a test failure, so success is read from the
  // process.
  if (!process_.isRunning()) return "PostgreSQL did not start: see " + (dir / "log").string();
  psql("postgres", "CREATE DATABASE " + std::string(kPostgresDsnDatabase));
  return {};
}

// Can follow a stop(): the port and data folder stay the same, so the databases are still there.
void PostgresServer::start() {
  const auto& dir = dir_->path();
  // setpriv replaces itself with the server, so the process id, and with it the signals of stop(),
  // belong to PostgreSQL. Turning fsync off saves time and risks data only if the whole system
  // crashes.
  std::vector<std::string> args = {"setpriv",
                                   "--reuid=postgres",
                                   "--regid=postgres",
                                   "--clear-groups",
                                   "--",
                                   findPostgresBin("postgres"),
                                   "-D",
                                   (dir / "data").string(),
                                   "-p",
                                   std::to_string(port_),
                                   "-k",
                                   dir.string(),
                                   "-c",
                                   "listen_addresses=127.0.0.1",
                                   "-c",
                                   "logging_collector=off",
                                   "-c",
                                   "fsync=off"};
  const auto error = process_.start(args, (dir / "notify").string(), (dir / "log").string(), 120);
  if (!error.empty()) ADD_FAILURE() << error;
}

// SIGINT asks for PostgreSQL's fast shutdown, which disconnects clients; on SIGTERM it would wait
// for them to leave.
void PostgresServer::stop() { process_.stop(SIGINT, 60); }

// A host that starts with "/" is taken as the socket's folder. -X ignores the user's psqlrc, and
// -A -t print bare rows, one per line, which callers can split.
CommandResult PostgresServer::tryPsql(const std::string& database, const std::string& sql) const {
  return runCommand({"psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", dir_->str(),
                     "-p", std::to_string(port_), "-U", "postgres", "-d", database, "-c", sql},
                    {}, 120);
}

// A failure is recorded against the test but does not end it; the output, then with the error
// text, is still returned.
std::string PostgresServer::psql(const std::string& database, const std::string& sql) const {
  const auto result = tryPsql(database, sql);
  EXPECT_EQ(result.exitCode, 0) << "psql " << sql << ": " << result.output;
  return result.output;
}

namespace {

// A connection-string value in braces, so ";", "=" and "}" stay data ("}" doubled).
std::string braceQuoted(const std::string& value) {
  // For example, a;b}c becomes {a;b}}c}.
  std::string quoted = "{";
  for (char c : value) {
    quoted += c;
    if (c == '}') quoted += '}';
  }
  return quoted + "}";
}

}  // namespace

// The name goes into the SQL unquoted and PostgreSQL folds it to lower case, so the prefix should
// be a plain lower-case identifier or the returned name will not match.
std::string PostgresServer::createDatabase(const std::string& prefix) const {
  const auto name = prefix + "_" + std::to_string(::getpid()) + "_" +
                    std::to_string(databaseCounter.fetch_add(1));
  psql("postgres", "CREATE DATABASE " + name);
  return name;
}

// Only the password is quoted, so the database and user must not contain ";" or braces.
std::string PostgresServer::connectionString(const std::string& database, const std::string& user,
                                             const std::string& password) const {
  const std::string quoted = braceQuoted(password);
  return "driver={PostgreSQL Unicode};server=127.0.0.1;port=" + std::to_string(port_) +
         ";database=" + database + ";uid=" + user + ";pwd=" + quoted + ";";
}

std::string PostgresServer::adminConnectionString(const std::string& database) const {
  return connectionString(database, "postgres", adminPassword_);
}

// Roles belong to the whole server, so they are created only if another database's preparation has
// not done so. The schema has no such check: call this once per database.
void PostgresServer::prepareProductDatabase(const std::string& database) const {
  psql(database,
       "DO $$ BEGIN "
       "IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname='corvane_svc') THEN "
       "CREATE ROLE corvane_svc LOGIN PASSWORD 'svc_pw'; END IF; "
       "IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname='corvane_web') THEN "
       "CREATE ROLE corvane_web LOGIN PASSWORD 'web_pw'; END IF; END $$;");
  psql(database, "CREATE EXTENSION IF NOT EXISTS citext");
  psql(database, "CREATE SCHEMA corvane");
  psql(database, "GRANT USAGE ON SCHEMA corvane TO corvane_svc");
  psql(database, "GRANT USAGE ON SCHEMA corvane TO corvane_web");
}

// PostgreSQL refuses to drop a role that still owns objects or holds grants in some database, and
// DROP OWNED covers just the connected one. So each database that allows connections is visited
// first, which leaves out template0.
void PostgresServer::dropProductLogins() const {
  const std::string databases =
      psql("postgres", "SELECT datname FROM pg_database WHERE datallowconn ORDER BY 1");
  std::istringstream lines(databases);
  for (std::string database; std::getline(lines, database);) {
    if (database.empty()) continue;
    psql(database,
         "DO $$ BEGIN "
         "IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname='corvane_svc') THEN "
         "DROP OWNED BY corvane_svc; END IF; "
         "IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname='corvane_web') THEN "
         "DROP OWNED BY corvane_web; END IF; END $$;");
  }
  psql("postgres", "DROP ROLE IF EXISTS corvane_svc");
  psql("postgres", "DROP ROLE IF EXISTS corvane_web");
}

// Describes the schema as sorted lines of text, so that two databases can be compared as strings.
// A column might read "column users.name character varying(50) NO". The coalesce calls matter
// because joining text with a null gives null, which would lose the whole line.
std::string PostgresServer::catalogue(const std::string& database) const {
  return psql(database,
              "SELECT 'column ' || table_name || '.' || column_name || ' ' || data_type || "
              "coalesce('(' || character_maximum_length || ')', '') || ' ' || is_nullable || "
              "coalesce(' default ' || column_default, '') FROM information_schema.columns "
              "WHERE table_schema = 'corvane' "
              "UNION ALL SELECT 'index ' || indexdef FROM pg_indexes "
              "WHERE schemaname = 'corvane' "
              "UNION ALL SELECT 'constraint ' || conrelid::regclass || ' ' || conname || ' ' || "
              "pg_get_constraintdef(oid) FROM pg_constraint WHERE connamespace = "
              "'corvane'::regnamespace "
              "UNION ALL SELECT 'grant ' || table_name || ' ' || grantee || ' ' || "
              "privilege_type FROM information_schema.role_table_grants "
              "WHERE table_schema = 'corvane' AND grantee LIKE 'corvane%' "
              "UNION ALL SELECT 'column grant ' || c.relname || '.' || a.attname || ' ' || "
              "x.grantee::regrole || ' ' || x.privilege_type FROM pg_attribute a JOIN "
              "pg_class c ON c.oid = a.attrelid CROSS JOIN aclexplode(a.attacl) x "
              "WHERE c.relnamespace = 'corvane'::regnamespace "
              "UNION ALL SELECT 'sequence grant ' || c.relname || ' ' || a.grantee::regrole || "
              "' ' || a.privilege_type FROM pg_class c, aclexplode(c.relacl) a "
              "WHERE c.relkind = 'S' AND c.relnamespace = 'corvane'::regnamespace "
              "AND a.grantee <> c.relowner "
              "ORDER BY 1");
}

// ---- MariaDB ----

MariaDbServer* MariaDbServer::get() {
  // Works as PostgresServer::get() does, with a flag of its own, so either server can be missing
  // without affecting the other.
  std::call_once(mariaOnce, [] {
    auto* server = new MariaDbServer();
    mariaSkip = server->setUp();
    if (mariaSkip.empty()) {
      mariaInstance = server;
    } else {
      delete server;
    }
  });
  return mariaInstance;
}

const std::string& MariaDbServer::skipReason() { return mariaSkip; }

std::string MariaDbServer::setUp() {
  std::error_code ec;
  if (!fs::exists("/usr/sbin/mariadbd", ec)) return "MariaDB server not installed";
  if (::geteuid() != 0) return "MariaDB tests need root";
  odbcConfig();
  // Chosen here and not in OdbcConfig, as odbc.ini has no data source for MariaDB.
  port_ = testsupport::freePort();
  dir_ = std::make_unique<testsupport::TempDir>("corvane-maria");
  const auto& dir = dir_->path();
  // The "normal" method creates a root account without a password, which sql() uses over the
  // socket.
  const auto install =
      runCommand({"mariadb-install-db", "--no-defaults", "--datadir=" + (dir / "data").string(),
                  "--user=root", "--auth-root-authentication-method=normal", "--skip-test-db"},
                 {}, 180);
  if (install.exitCode != 0) return "mariadb-install-db failed: " + install.output;
  const auto error = process_.start(
      {"/usr/sbin/mariadbd", "--no-defaults", "--datadir=" + (dir / "data").string(),
       "--socket=" + (dir / "sock").string(), "--port=" + std::to_string(port_),
       "--bind-address=127.0.0.1", "--skip-networking=0", "--user=root",
       "--pid-file=" + (dir / "pid").string(), "--log-error=" + (dir / "error.log").string(),
       "--innodb-buffer-pool-size=64M", "--skip-log-bin", "--skip-name-resolve"},
      (dir / "notify").string(), (dir / "server.log").string(), 120);
  if (!error.empty()) return error;
  // Two calls, because the client stops at the first error: if the account exists, sql() tolerates
  // that, and the second call still sets the password and grants.
  sql("CREATE USER 'root'@'127.0.0.1' IDENTIFIED BY 'x';");
  // The doubled quote stands for one quote in SQL. The result must equal adminPassword_, and its
  // quote and semicolon exercise the brace quoting of connectionString().
  sql("ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY '" + std::string("my''ad;min") +
      "'; GRANT ALL ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION; FLUSH PRIVILEGES;");
  return {};
}

// The statements go in on standard input, so one call can hold several separated by ";". -N and -B
// give plain tab-separated rows without column names.
std::string MariaDbServer::sql(const std::string& statements) const {
  const auto result = runCommand({"mariadb", "--no-defaults", "-S",
                                  (dir_->path() / "sock").string(), "-u", "root", "-N", "-B"},
                                 statements, 120);
  // CREATE USER of an existing user is tolerated; everything else must succeed.
  if (result.exitCode != 0 && result.output.find("CREATE USER failed") == std::string::npos) {
    ADD_FAILURE() << "mariadb " << statements << ": " << result.output;
  }
  return result.output;
}

std::string MariaDbServer::createDatabase(const std::string& prefix) const {
  const auto name = prefix + "_" + std::to_string(::getpid()) + "_" +
                    std::to_string(databaseCounter.fetch_add(1));
  sql("CREATE DATABASE " + name + ";");
  return name;
}

// The driver name is the section in odbcinst.ini that leads to the MariaDB library. As for
// PostgreSQL, only the password is quoted.
std::string MariaDbServer::connectionString(const std::string& database, const std::string& user,
                                            const std::string& password) const {
  const std::string quoted = braceQuoted(password);
  return "driver={MySQL ODBC 5.1 Driver};server=127.0.0.1;port=" + std::to_string(port_) +
         ";database=" + database + ";user=" + user + ";password=" + quoted + ";";
}

std::string MariaDbServer::adminConnectionString(const std::string& database) const {
  return connectionString(database, "root", adminPassword_);
}

// A MariaDB account is a name together with a host, so the '%' and 'localhost' accounts of a login
// are dropped separately.
void MariaDbServer::dropProductLogins() const {
  sql("DROP USER IF EXISTS corvane_svc@'%'; DROP USER IF EXISTS corvane_web@'%'; "
      "DROP USER IF EXISTS corvane_svc@'localhost'; DROP USER IF EXISTS corvane_web@'localhost';");
}

// SIGTERM is MariaDB's normal shutdown; after 60 s the process is killed.
void MariaDbServer::stop() { process_.stop(SIGTERM, 60); }

}  // namespace dbtest
