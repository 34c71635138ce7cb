/*
 * Exercises the rotating file sink against real files in temporary directories, then the
 * process-wide logger set up on top of it. Most sink tests write bare messages, so that file sizes
 * can be worked out by hand, and read the log and its numbered backups afterwards. Failures are
 * provoked with a directory in the way of a backup, or with a stdio stream whose writes run out of
 * space, and the sink's reports are read from captured stderr.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/logger.h"
#include "base/rotating_file_sink.h"

namespace tessara {
namespace {

namespace fs = std::filesystem;

// Owns one directory for a test. The process id keeps parallel test processes apart and the
// counter keeps instances within one process apart; what an earlier process with the same id left
// behind is removed first. Tests declare it before the sink, so the sink is destroyed, and its
// file closed, before the directory goes.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("tessara-log-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// A file that cannot be opened reads as empty text, so absence has to be checked with fs::exists
// instead.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces earlier content. The temporary stream closes at the end of the statement, so the text
// is on file before a sink opens it.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A sink writing bare messages, so sizes are easy to reason about.
std::shared_ptr<RotatingFileSink> bare_sink(const fs::path& path, std::size_t max_bytes) {
  // Three backups are kept. With the pattern below, a message of n characters takes n + 1 bytes in
  // the file.
  auto sink = std::make_shared<RotatingFileSink>(path, max_bytes, 3);
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%v", spdlog::pattern_time_type::local, std::string("\n")));
  return sink;
}

// Hands the message straight to the sink, so no logger's level or pattern comes into play.
void write_line(spdlog::sinks::sink& sink, const std::string& text) {
  sink.log(spdlog::details::log_msg("t", spdlog::level::info, text));
}

TEST(RotatingFileSink, RotatesWhenTheLineWouldReachTheLimit) {
  TempDir dir;
  const fs::path log = dir.path() / "x.log";
  constexpr std::size_t kMax = 1048576;
  // The sink has to count what the file already holds: 1048566 bytes here, and the 9 of the first
  // line make 1048575.
  write_file(log, std::string(kMax - 10, 'a'));
  auto sink = bare_sink(log, kMax);

  write_line(*sink, "12345678");  // 9 bytes with its line end: one byte short, appended
  EXPECT_EQ(fs::file_size(log), kMax - 1);
  EXPECT_FALSE(fs::exists(dir.path() / "x.log.1"));

  write_line(*sink, "");  // one byte: would make it exactly the limit, so rotate first
  EXPECT_EQ(fs::file_size(dir.path() / "x.log.1"), kMax - 1);
  EXPECT_EQ(read_file(log), "\n");
}

TEST(RotatingFileSink, NeverRotatesAnEmptyFileAndKeepsThreeBackups) {
  TempDir dir;
  const fs::path log = dir.path() / "x.log";
  auto sink = bare_sink(log, 10);
  write_line(*sink, "a line far longer than ten bytes");  // empty file: written whole
  EXPECT_EQ(read_file(log), "a line far longer than ten bytes\n");

  // Each write moves every file up one number. After "four" the long first line has been pushed
  // out past x.log.3, "one" is in x.log.3, "two" in x.log.2 and "three" in x.log.1; the last two
  // both show as t because just the first letter is used.
  for (const char* text : {"one", "two", "three", "four"}) {
    write_line(*sink, std::string(9, text[0]));  // 10 bytes: rotates every time
  }
  EXPECT_EQ(read_file(log), "fffffffff\n");
  EXPECT_EQ(read_file(dir.path() / "x.log.1"), "ttttttttt\n");
  EXPECT_EQ(read_file(dir.path() / "x.log.2"), "ttttttttt\n");
  EXPECT_EQ(read_file(dir.path() / "x.log.3"), "ooooooooo\n");
  EXPECT_FALSE(fs::exists(dir.path() / "x.log.4"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 4);
}

TEST(RotatingFileSink, OpenFailureThrowsWithTheSystemMessage) {
  TempDir dir;
  try {
    // The parent directory does not exist, so opening fails with ENOENT, and it must do so in the
    // constructor rather than at the first line.
    RotatingFileSink sink(dir.path() / "missing" / "x.log", 100, 3);
    FAIL() << "expected an exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_NE(std::string(e.what()).find("x.log"), std::string::npos);
  }
}

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(RotatingFileSink, FailedRotationLosesOnlyThoseLinesAndIsRetried) {
  TempDir dir;
  const fs::path log = dir.path() / "x.log";
  write_file(log, "old\n");
  write_file(dir.path() / "x.log.2", "two\n");
  // x.log.3 as a non-empty directory makes moving x.log.2 onto it fail.
  fs::create_directories(dir.path() / "x.log.3" / "blocker");
  // The file holds 4 bytes and "lost1" needs 6, which passes the limit of 8 and forces a rotation.
  // That fails at the blocked x.log.3, and so does the one for "lost2"; the two failures give a
  // single report.
  auto sink = bare_sink(log, 8);

  testing::internal::CaptureStderr();
  write_line(*sink, "lost1");
  write_line(*sink, "lost2");
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(line_count(errors), 1u) << errors;
  EXPECT_NE(errors.find("cannot rotate"), std::string::npos) << errors;

  // With the way clear, the next line (4 + 5 bytes, again past 8) retries the rotation. The single
  // message now expected is the count of lost lines, and both old files must have moved up intact.
  fs::remove_all(dir.path() / "x.log.3");
  testing::internal::CaptureStderr();
  write_line(*sink, "kept");
  errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(line_count(errors), 1u) << errors;
  EXPECT_NE(errors.find("2 lines lost"), std::string::npos) << errors;
  EXPECT_EQ(read_file(log), "kept\n");
  EXPECT_EQ(read_file(dir.path() / "x.log.1"), "old\n");
  EXPECT_EQ(read_file(dir.path() / "x.log.3"), "two\n");
}

// A disk with `free` bytes left, shared by every file the sink opens.
struct FakeDisk {
  std::size_t free = 0;
};

// The cookie behind one stream: it owns the descriptor but merely points at the disk, which has to
// outlive the stream.
struct OpenFile {
  FakeDisk* disk;
  int fd;
};

ssize_t write_to_disk(void* cookie, const char* data, std::size_t size) {
  auto* file = static_cast<OpenFile*>(cookie);
  // Takes as much as there is room for, like a real disk filling up. With 4 bytes free, an 8-byte
  // line gets its first 4 bytes into the file.
  const std::size_t fits = std::min(size, file->disk->free);
  if (fits == 0) {
    errno = ENOSPC;
    return -1;
  }
  const ssize_t written = ::write(file->fd, data, fits);
  if (written > 0) {
    // Space is charged by what was really written. Cutting the file shorter later gives none of it
    // back, so a full disk stays full until the test raises the number.
    file->disk->free -= static_cast<std::size_t>(written);
  }
  if (fits < size) {
    errno = ENOSPC;  // as the write of the rest would say
  }
  return written;
}

// Runs when stdio closes the stream, and frees the cookie that the opener allocated.
int close_on_disk(void* cookie) {
  auto* file = static_cast<OpenFile*>(cookie);
  const int result = ::close(file->fd);
  delete file;
  return result;
}

// Opens files for appending on `disk`.
RotatingFileSink::FileOpener opener_on(FakeDisk& disk) {
  // Holds the disk by reference, so the disk must outlive the opener and every sink using it. A
  // failed open returns null with errno still set by open.
  return [&disk](const fs::path& path) -> std::FILE* {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      return nullptr;
    }
    cookie_io_functions_t io{};
    io.write = write_to_disk;
    io.close = close_on_disk;
    return ::fopencookie(new OpenFile{&disk, fd}, "a", io);
  };
}

TEST(RotatingFileSink, FullDiskIsReportedOncePerEpisodeAndRotatesNothingAway) {
  TempDir dir;
  const fs::path log = dir.path() / "x.log";
  const std::string good = "a good line of the log\n";
  write_file(log, good);
  // Room for "line-01" and its line end (8 bytes) plus the first 4 bytes of "line-02".
  FakeDisk disk{12};
  auto sink = std::make_shared<RotatingFileSink>(log, 64, 3, opener_on(disk));
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%v", spdlog::pattern_time_type::local, std::string("\n")));

  testing::internal::CaptureStderr();
  write_line(*sink, "line-01");  // fits
  for (int i = 2; i <= 20; ++i) {
    write_line(*sink, fmt::format("line-{:02}", i));  // the first one in part, then nothing
  }
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(line_count(errors), 1u) << errors;
  EXPECT_NE(errors.find(log.string()), std::string::npos) << errors;
  EXPECT_NE(errors.find(std::strerror(ENOSPC)), std::string::npos) << errors;
  // No part of a line, and no rotation: the good lines stay where they were.
  EXPECT_EQ(read_file(log), good + "line-01\n");
  EXPECT_FALSE(fs::exists(dir.path() / "x.log.1"));

  disk.free = 1000;
  testing::internal::CaptureStderr();
  write_line(*sink, "back");
  write_line(*sink, "again");
  errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(line_count(errors), 1u) << errors;
  EXPECT_NE(errors.find("19 lines lost"), std::string::npos) << errors;
  EXPECT_EQ(read_file(log), good + "line-01\nback\nagain\n");

  // The next episode is reported again.
  disk.free = 0;
  testing::internal::CaptureStderr();
  write_line(*sink, "lost");
  errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(line_count(errors), 1u) << errors;
}

TEST(Logger, LineLayoutIsLocalTimeToTheSecondThenTheMessage) {
  TempDir dir;
  const fs::path log = dir.path() / "x.log";
  auto sink = std::make_shared<RotatingFileSink>(log, 1 << 20, 3);
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%Y-%m-%d %H:%M:%S %v", spdlog::pattern_time_type::local, std::string("\n")));
  std::tm local{};
  // tm counts years from 1900 and months from 0, so this is February 2026; tm_isdst = -1 lets
  // mktime work out daylight saving itself. The extra 900 ms must be cut off, not rounded up to
  // second 08.
  local.tm_year = 2026 - 1900;
  local.tm_mon = 1;
  local.tm_mday = 3;
  local.tm_hour = 9;
  local.tm_min = 5;
  local.tm_sec = 7;
  local.tm_isdst = -1;
  const auto when =
      std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(900);
  sink->log(spdlog::details::log_msg(when, {}, "t", spdlog::level::warn, "[X] hello"));
  EXPECT_EQ(read_file(log), "2026-02-03 09:05:07 [X] hello\n");
}

// setup attaches sinks to the process-wide channel, so the whole story is one test.
TEST(Logger, SetupWithoutDebugTouchesNothingThenSetupWithDebugAppends) {
  TempDir dir;
  const fs::path log = dir.path() / "tessara_debug.log";

  logger::get().info("before setup");
  logger::setup(false, (dir.path() / "tessara").c_str());
  logger::get().error("after setup(false)");
  EXPECT_FALSE(fs::exists(log));

  // The failed setup must leave no sink behind: a console sink still attached would print the
  // lines below twice and break the final comparison.
  EXPECT_THROW(logger::setup_at(dir.path() / "missing" / "tessara_debug.log"), std::system_error);

  write_file(log, "old line\n");
  // Capturing starts before setup_at because the [STARTUP] line is written during that call.
  testing::internal::CaptureStdout();
  logger::setup_at(log);
  logger::get().debug("[PACKET] debug lines pass too");
  // This channel's line must reach neither output: the pattern has to match the whole file, and it
  // ends with the [PACKET] line.
  logger::sacn().info("socket set line");
  const std::string out = testing::internal::GetCapturedStdout();

  const std::string file = read_file(log);
  // The path is escaped before it joins the pattern, since its dots would otherwise match any
  // character.
  const std::regex expected(
      "old line\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\[STARTUP\\] Log initialized: " +
      std::regex_replace(log.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
      "\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\[PACKET\\] debug lines pass too\n");
  EXPECT_TRUE(std::regex_match(file, expected)) << file;
  EXPECT_EQ(out, file.substr(std::string("old line\n").size()));
}

TEST(Logger, LogFileSitsBesideTheExecutable) {
  // The argument has no influence here: the directory comes from the running executable, with
  // symbolic links resolved.
  const fs::path path = logger::log_file_path("ignored");
  EXPECT_EQ(path.filename(), "tessara_debug.log");
  EXPECT_EQ(path.parent_path(), fs::canonical("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace tessara
