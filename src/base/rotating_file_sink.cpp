#include "base/rotating_file_sink.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tessara {
namespace {

std::filesystem::path backup_path(const std::filesystem::path& path, std::size_t number) {
  return fmt::format("{}.{}", path.string(), number);
}

}  // namespace

RotatingFileSink::RotatingFileSink(std::filesystem::path path, std::size_t max_bytes,
                                   std::size_t backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
  if (!open_file()) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot open log file " + path_.string());
  }
}

RotatingFileSink::~RotatingFileSink() {
  if (file_ != nullptr) {
    std::fclose(file_);
  }
}

bool RotatingFileSink::open_file() {
  std::FILE* file = std::fopen(path_.c_str(), "ab");
  if (file == nullptr) {
    return false;
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(path_, ec);
  file_ = file;
  size_ = ec ? 0 : static_cast<std::size_t>(size);
  return true;
}

bool RotatingFileSink::rotate(std::string& error) {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  std::error_code ec;
  for (std::size_t n = backup_count_; n > 1; --n) {
    const auto from = backup_path(path_, n - 1);
    if (std::filesystem::exists(from, ec)) {
      std::filesystem::rename(from, backup_path(path_, n), ec);
      if (ec) {
        error = ec.message();
        break;
      }
    }
  }
  if (!ec && backup_count_ > 0) {
    std::filesystem::rename(path_, backup_path(path_, 1), ec);
    if (ec) {
      error = ec.message();
    }
  } else if (!ec) {
    std::filesystem::remove(path_, ec);
  }
  // Whatever happened, keep a file open so that later lines have somewhere to go.
  const bool renamed = !ec;
  if (!open_file()) {
    error = std::strerror(errno);
    return false;
  }
  return renamed;
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);

  if (file_ == nullptr && !open_file()) {
    report("cannot reopen", std::strerror(errno));
    return;
  }
  if (size_ > 0 && size_ + line.size() >= max_bytes_) {
    std::string error;
    if (!rotate(error)) {
      report("cannot rotate", error);
      return;
    }
  }
  const std::size_t written = std::fwrite(line.data(), 1, line.size(), file_);
  size_ += written;
  if (written != line.size() || std::fflush(file_) != 0) {
    report("cannot write to", std::strerror(errno));
  }
}

void RotatingFileSink::flush_() {
  if (file_ != nullptr) {
    std::fflush(file_);
  }
}

void RotatingFileSink::report(const std::string& what, const std::string& error) const {
  // stderr is unbuffered; one line per lost log line.
  fmt::print(stderr, "tessara: {} debug log {}: {} (line lost)\n", what, path_.string(), error);
}

}  // namespace tessara
