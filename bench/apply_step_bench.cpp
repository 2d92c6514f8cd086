// The wizard's whole apply step on the database path (Next on the apply page until "Complete":
// database, logins, extension, schema, grants, the schema loader's run and the version row)
// against psql -f of the same statements, both on a private PostgreSQL server over loopback TCP.
// Run by bench/apply_step.sh, which starts the server and passes CORVANE_BENCH_PG_PORT,
// CORVANE_BENCH_PG_PASSWORD and CORVANE_BENCH_INSTALL (a folder holding schema.xml).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "configassistant/apply_settings_page.h"
#include "configassistant/cv_setup.h"
#include "configassistant/setup_session.h"
#include "foundation/paths.h"
#include "foundation/registry.h"
#include "platform/services/service_manager_client.h"
#include "testsupport/run_program.h"

namespace {

using namespace brellix::wizard;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string scriptPath() { return env("CORVANE_ROOT") + "/apply_statements.sql"; }

bool psql(const std::string& database, const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"/usr/bin/psql",
                                   "-X",
                                   "-q",
                                   "-v",
                                   "ON_ERROR_STOP=0",
                                   "-h",
                                   "127.0.0.1",
                                   "-p",
                                   env("CORVANE_BENCH_PG_PORT"),
                                   "-U",
                                   "postgres",
                                   "-d",
                                   database};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return testsupport::runProgram(argv, std::chrono::minutes(5)).exitCode == 0;
}

// Leaves the server without the product database and logins.
void resetServer() {
  psql("postgres", {"-c", "DROP DATABASE IF EXISTS \"Corvane\" WITH (FORCE)"});
  psql("postgres", {"-c", "DROP ROLE IF EXISTS corvane_svc"});
  psql("postgres", {"-c", "DROP ROLE IF EXISTS corvane_web"});
  CRegistry registry;
  (void)registry.DeleteKeyTree("Software\\brellix\\Corvane\\Targets");
}

void fillSession(SetupSession& s) {
  s.setInstallDir(QString::fromStdString(env("CORVANE_BENCH_INSTALL")));
  s.setDatabaseEnabled(true);
  s.setDbType(6);
  s.setDbServer("127.0.0.1");
  s.setDbPort(QString::fromStdString(env("CORVANE_BENCH_PG_PORT")));
  s.setDbName("Corvane");
  s.setDbSchema("corvane");
  s.setDbUser("postgres");
  s.setDbPassword(QString::fromStdString(env("CORVANE_BENCH_PG_PASSWORD")));
  s.buildAdminConnectionString();
  s.setAgentDbPassword("svc-pw");
  s.setWebDbPassword("web-pw");
}

// The statements of a run as one psql script: the preparation ([QUERY] lines of the main log;
// CREATE DATABASE on the server's own database, the rest inside the new one), the loader's
// statements and the version row.
void writeScript(const SetupSession& session) {
  std::ofstream script(scriptPath());
  for (const QString& line : session.getErrorLog().split(QLatin1Char('\n'))) {
    if (!line.startsWith(QStringLiteral("[QUERY][")) || line.size() <= 9) continue;
    const QString statement = line.mid(8, line.size() - 9);
    script << statement.toStdString() << ";\n";
    if (statement.startsWith(QStringLiteral("CREATE DATABASE"), Qt::CaseInsensitive)) {
      script << "\\c \"Corvane\"\n";
    }
  }
  for (const QString& line : session.getQueryLog().split(QLatin1Char('\n'))) {
    if (line.isEmpty() || line.startsWith(QStringLiteral("--"))) continue;
    script << line.toStdString() << ";\n";
  }
  script << "INSERT into corvane.CVVersion (product, build, recorddate) values ('Corvane Web "
            "Reports','3.1.1',current_timestamp);\n";
}

void BM_WizardApply(benchmark::State& state) {
  bool scriptWritten = false;
  for (auto _ : state) {
    state.PauseTiming();
    resetServer();
    auto wizard = std::make_unique<cv_setup>(QString());
    const auto session = wizard->sharedSession();
    fillSession(*session);
    auto* page = dynamic_cast<ApplySettingsPage*>(wizard->page(kApplySettingsPage));
    state.ResumeTiming();
    const bool done = page->ApplySettings();
    state.PauseTiming();
    if (!done || session->getErrorOccurred()) {
      state.SkipWithError(
          ("the apply step failed: " + session->getErrorLog().toStdString()).c_str());
      break;
    }
    if (!scriptWritten) writeScript(*session);
    scriptWritten = true;
    wizard.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WizardApply)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_PsqlScript(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    resetServer();
    state.ResumeTiming();
    if (!psql("postgres", {"-f", scriptPath()})) {
      state.SkipWithError("psql -f failed");
      break;
    }
  }
}
BENCHMARK(BM_PsqlScript)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

int main(int argc, char** argv) {
  if (env("CORVANE_BENCH_PG_PORT").empty()) {
    std::cerr << "Run bench/apply_step.sh.\n";
    return 1;
  }
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication application(argc, argv);
  installFontSubstitutions();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  (void)platform::services::ServiceManagerClient::shutdownManager(brellix::paths::corvaneRoot());
  return 0;
}
