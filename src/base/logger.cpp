/*
 * Builds two process-wide channels and, on request, gives the application's one its outputs.
 * setup() works out the path and hands over to setup_at(), which attaches the file and standard
 * output to the object get() returns. References taken earlier therefore start producing output
 * without being fetched again.
 */
#include "base/logger.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/null_sink.h>
#include <unistd.h>

#include <array>
#include <system_error>

#include "base/rotating_file_sink.h"
#include "base/stdout_line_sink.h"

namespace tessara::logger {
namespace {

constexpr const char* LOG_FILENAME = "tessara_debug.log";
constexpr std::size_t MAX_BYTES = 1048576;
constexpr std::size_t BACKUP_COUNT = 3;
// The local date and time to the second, one space, the message.
constexpr const char* FMT = "%Y-%m-%d %H:%M:%S %v";

std::shared_ptr<spdlog::logger> make_channel(const char* name, bool with_discard_sink) {
  auto channel = std::make_shared<spdlog::logger>(name);
  if (with_discard_sink) {
    channel->sinks().push_back(std::make_shared<spdlog::sinks::null_sink_mt>());
  }
  channel->set_level(spdlog::level::debug);
  channel->flush_on(spdlog::level::debug);
  return channel;
}

std::filesystem::path executable_path() {
  std::array<char, 4096> buffer{};
  // readlink adds no terminator, so the returned length bounds the string. An empty path tells the
  // caller that the link could not be read.
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) {
    return {};
  }
  return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(n)));
}

}  // namespace

spdlog::logger& get() {
  // Built on the first call, exactly once even if several threads arrive together.
  static const std::shared_ptr<spdlog::logger> channel = make_channel("tessara", true);
  return *channel;
}

spdlog::logger& sacn() {
  static const std::shared_ptr<spdlog::logger> channel = make_channel("sacn", false);
  return *channel;
}

std::filesystem::path log_file_path(const char* argv0) {
  std::filesystem::path exe = executable_path();
  if (exe.empty() && argv0 != nullptr && *argv0 != '\0') {
    exe = std::filesystem::absolute(argv0);
  }
  // With neither source available the result is the bare file name, relative to the working
  // directory.
  return exe.parent_path() / LOG_FILENAME;
}

void setup_at(const std::filesystem::path& path) {
  // Opened before the channel is touched, so a throw here leaves its sinks as they were.
  auto file_sink = std::make_shared<RotatingFileSink>(path, MAX_BYTES, BACKUP_COUNT);
  auto stdout_sink = std::make_shared<StdoutLineSink>();
  for (const spdlog::sink_ptr& sink :
       {spdlog::sink_ptr(file_sink), spdlog::sink_ptr(stdout_sink)}) {
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        FMT, spdlog::pattern_time_type::local, spdlog::details::os::default_eol));
  }
  spdlog::logger& channel = get();
  channel.sinks().push_back(file_sink);
  channel.sinks().push_back(stdout_sink);
  channel.info("[STARTUP] Log initialized: {}", path.string());
}

void setup(bool debug, const char* argv0) {
  if (!debug) {
    return;
  }
  setup_at(log_file_path(argv0));
}

}  // namespace tessara::logger
