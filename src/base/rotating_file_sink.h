#pragma once

#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

namespace tessara {

// File sink that rotates by size before a line is written: when the file is not empty and the
// line would bring it to `max_bytes` or beyond, name.2 -> name.3, name.1 -> name.2,
// name -> name.1, and a fresh file is opened. Keeps at most `backup_count` backups.
//
// The file is opened (appending) in the constructor, which throws std::system_error when that
// fails. A later write or rotation failure loses that line only: one report goes to standard
// error and the next line is tried again.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(std::filesystem::path path, std::size_t max_bytes, std::size_t backup_count);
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
  void report(const std::string& what, const std::string& error) const;

  std::filesystem::path path_;
  std::size_t max_bytes_;
  std::size_t backup_count_;
  std::FILE* file_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tessara
