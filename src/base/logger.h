#pragma once

#include <spdlog/logger.h>

#include <filesystem>
#include <memory>

// The application log: the channel "tessara", silent until setup(true) attaches the debug log
// file beside the executable and standard output. Usable from any thread at any time.
namespace tessara::logger {

// With debug false nothing happens. With debug true, opens "tessara_debug.log" in the
// executable's directory (or argv0's, made absolute) at once and attaches it and standard
// output to the channel. Throws std::system_error when the file cannot be opened.
void setup(bool debug, const char* argv0 = nullptr);

// Same as setup(true) with an explicit file path (tests, tools).
void setup_at(const std::filesystem::path& path);

// Where setup(true) puts the log file.
std::filesystem::path log_file_path(const char* argv0);

// The application log channel "tessara"; always the same object.
spdlog::logger& get();

// The socket set's channel "sacn": it has no sink, so its lines go nowhere.
spdlog::logger& sacn();

}  // namespace tessara::logger
