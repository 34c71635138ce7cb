// Runs the built program the way a user would and looks at its exit status, its output and the
// debug log beside it. Each test works on a copy of the program in a fresh directory, so the log
// file lands there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <regex>
#include <string>
#include <vector>

#include "app/version.h"

namespace {

struct Outcome {
  QProcess::ExitStatus status = QProcess::CrashExit;
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  return lines;
}

// Application-log lines without their "YYYY-MM-DD HH:MM:SS " time stamp; other output (the
// socket set's console lines) is left out.
std::vector<std::string> messages_of(const std::string& text) {
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");
  std::vector<std::string> messages;
  for (const std::string& line : lines_of(text)) {
    if (std::regex_search(line, stamp)) {
      messages.push_back(line.substr(20));
    }
  }
  return messages;
}

class ProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "test_program";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
  }

  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    program_ = dir_.filePath("tessara");
    ASSERT_TRUE(QFile::copy(QStringLiteral(TESSARA_PROGRAM), program_));
    ASSERT_TRUE(QFile::setPermissions(program_, QFile::ReadOwner | QFile::WriteOwner |
                                                    QFile::ExeOwner | QFile::ReadGroup |
                                                    QFile::ExeGroup));
  }

  QString log_path() const { return dir_.filePath("tessara_debug.log"); }

  // The program keeps its settings under XDG_CONFIG_HOME: a folder of this test's own.
  QString settings_path() const { return dir_.filePath("config/Tessara/Tessara.conf"); }

  QProcessEnvironment environment(bool with_platform) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", dir_.filePath("config"));
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    if (with_platform) {
      env.insert("QT_QPA_PLATFORM", "offscreen");
    }
    return env;
  }

  Outcome run(const QStringList& arguments, bool with_platform) const {
    QProcess process;
    process.setProcessEnvironment(environment(with_platform));
    process.start(program_, arguments);
    EXPECT_TRUE(process.waitForFinished(30000));
    return {process.exitStatus(), process.exitCode(), process.readAllStandardOutput().toStdString(),
            process.readAllStandardError().toStdString()};
  }

  QTemporaryDir dir_;
  QString program_;
};

TEST_F(ProgramTest, HelpAndUsageErrorsEndBeforeAnythingElse) {
  // No display either: neither needs one.
  const Outcome help = run({"--debug", "--help"}, false);
  EXPECT_EQ(help.status, QProcess::NormalExit);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind(
                "usage: tessara [-h] [--debug] [--version] [--reset-settings] [--ring-size MIB] "
                "[--universes LIST|none|discovery] [--iface ADDR|any]... [--ip 4|6|both]\n",
                0),
            0u)
      << help.out;
  EXPECT_NE(help.out.find("\nTessara\n"), std::string::npos);
  EXPECT_NE(help.out.find("デバッグログを有効にする"), std::string::npos);
  EXPECT_EQ(help.err, "");

  const Outcome usage = run({"-platform", "offscreen", "--debug=1"}, false);
  EXPECT_EQ(usage.status, QProcess::NormalExit);
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.out, "");
  EXPECT_NE(usage.err.find("usage: tessara"), std::string::npos) << usage.err;
  EXPECT_NE(usage.err.find("argument --debug"), std::string::npos) << usage.err;

  const Outcome version = run({"--debug", "--version"}, false);
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "tessara " TESSARA_VERSION "\n");
  EXPECT_EQ(version.err, "");

  EXPECT_FALSE(QFile::exists(log_path()));
}

TEST_F(ProgramTest, WithoutDisplaySaysSoOnOneLine) {
  const Outcome outcome = run({"--debug"}, false);
  EXPECT_EQ(outcome.status, QProcess::NormalExit);
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(lines_of(outcome.err).size(), 1u) << outcome.err;
  EXPECT_NE(outcome.err.find("no display"), std::string::npos) << outcome.err;
  EXPECT_FALSE(QFile::exists(log_path()));
}

TEST_F(ProgramTest, UnopenableLogFileEndsWithOneLineAndStatusOne) {
  // Root ignores permissions, so block the file name with a directory instead.
  ASSERT_TRUE(QDir(dir_.path()).mkdir("tessara_debug.log"));
  const Outcome outcome = run({"--debug"}, true);
  EXPECT_EQ(outcome.status, QProcess::NormalExit);
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(lines_of(outcome.err).size(), 1u) << outcome.err;
  EXPECT_NE(outcome.err.find("tessara_debug.log"), std::string::npos) << outcome.err;
}

// The full program starts reception, so it only runs inside a private network namespace that
// holds nothing but the loop-back interface.
TEST_F(ProgramTest, TerminationSignalClosesTheWindowAndWritesTheShutdownLine) {
  if (QProcess::execute("unshare", {"-n", "true"}) != 0) {
    GTEST_SKIP() << "needs a private network namespace (unshare -n, as root)";
  }
  // SIGHUP: the terminal the program was started from has closed.
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    QFile::remove(log_path());
    QProcess process;
    process.setProcessEnvironment(environment(false));
    process.start("unshare", {"-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", program_,
                              "--debug", "-platform", "offscreen"});
    std::string out;
    while (out.find("NICs:") == std::string::npos && process.waitForReadyRead(30000)) {
      out += process.readAllStandardOutput().toStdString();
    }
    ASSERT_NE(out.find("NICs:"), std::string::npos) << out << process.readAllStandardError().data();
    ASSERT_EQ(::kill(static_cast<pid_t>(process.processId()), signal_number), 0);
    ASSERT_TRUE(process.waitForFinished(30000));
    out += process.readAllStandardOutput().toStdString();

    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    const std::vector<std::string> expected = {
        "[STARTUP] Log initialized: " + log_path().toStdString(),
        "[STARTUP] Tessara 起動  NICs: lo=127.0.0.1",
        "[SHUTDOWN] アプリ終了",
    };
    EXPECT_EQ(messages_of(out), expected);
    QFile log(log_path());
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_EQ(messages_of(log.readAll().toStdString()), expected);

    // A window closed this way still leaves its settings behind.
    QFile settings(settings_path());
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    EXPECT_TRUE(settings.readAll().contains("interface=127.0.0.1"));
  }
}

// `tessara --debug | head -n 3`: once the reader has gone, the log stops writing to standard
// output and the program runs on until it is told to end.
TEST_F(ProgramTest, ClosedStandardOutputDoesNotEndTheProgram) {
  if (QProcess::execute("unshare", {"-n", "true"}) != 0) {
    GTEST_SKIP() << "needs a private network namespace (unshare -n, as root)";
  }
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int read_end = fds[0];
  const int write_end = fds[1];
  QProcess process;
  process.setProcessEnvironment(environment(false));
  // The program's standard output is a pipe of the test's own, which it can close like `head`.
  process.setChildProcessModifier([write_end] { ::dup2(write_end, STDOUT_FILENO); });
  process.start("unshare", {"-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"", program_,
                            "--debug", "-platform", "offscreen"});
  ::close(write_end);
  std::string out;
  char buffer[4096];
  while (out.find("NICs:") == std::string::npos) {
    pollfd ready{read_end, POLLIN, 0};
    if (::poll(&ready, 1, 30000) != 1) {
      break;
    }
    const ssize_t n = ::read(read_end, buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(read_end);
  ASSERT_NE(out.find("NICs:"), std::string::npos) << out;
  // Without sources nothing else is logged, so the shutdown line after SIGHUP is the first line
  // written into the closed pipe.
  ASSERT_EQ(::kill(static_cast<pid_t>(process.processId()), SIGHUP), 0);
  ASSERT_TRUE(process.waitForFinished(30000));
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process.exitCode(), 0);
  QFile log(log_path());
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const std::vector<std::string> messages = messages_of(log.readAll().toStdString());
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "[SHUTDOWN] アプリ終了");
}

}  // namespace
