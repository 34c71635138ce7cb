#pragma once

#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>

namespace tessara {

// File sink that rotates by size before a line is written: when the file is not empty and the
// line would bring it to `max_bytes` or beyond, name.2 -> name.3, name.1 -> name.2,
// name -> name.1, and a fresh file is opened. Keeps at most `backup_count` backups.
//
// The file is opened (appending) in the constructor, which throws std::system_error when that
// fails. A later write or rotation failure (a full disk) loses that line only and the next line
// is tried again; standard error gets one report when lines start to be lost and one with their
// count when writing works again. A line is never left half written, and only bytes that reached
// the file count towards rotation.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens a file for appending; nullptr (with errno set) on failure. Tests stand in a full disk.
  using FileOpener = std::function<std::FILE*(const std::filesystem::path&)>;

  RotatingFileSink(std::filesystem::path path, std::size_t max_bytes, std::size_t backup_count,
                   FileOpener opener = {});
  ~RotatingFileSink() override;

  RotatingFileSink(const RotatingFileSink&) = delete;
  RotatingFileSink& operator=(const RotatingFileSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  // Opens `path_` for appending; false (with errno set) on failure.
  bool open_file();
  // False when a step failed; the message is in `error`.
  bool rotate(std::string& error);
  // Counts a lost line; the first of an episode is reported on standard error.
  void lose_line(const std::string& what, const std::string& error);

  std::filesystem::path path_;
  FileOpener opener_;
  std::size_t max_bytes_;
  std::size_t backup_count_;
  std::FILE* file_ = nullptr;
  std::size_t size_ = 0;    // bytes in the file
  std::uint64_t lost_ = 0;  // lines lost since writing last worked
};

}  // namespace tessara
