#include "base/rotating_file_sink.h"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "base/text_format.h"

namespace tessara {
namespace {

std::filesystem::path backup_path(const std::filesystem::path& path, std::size_t number) {
  return fmt::format("{}.{}", path.string(), number);
}

}  // namespace

RotatingFileSink::RotatingFileSink(std::filesystem::path path, std::size_t max_bytes,
                                   std::size_t backup_count, FileOpener opener)
    : path_(std::move(path)),
      opener_(std::move(opener)),
      max_bytes_(max_bytes),
      backup_count_(backup_count) {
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
  std::FILE* file = opener_ ? opener_(path_) : std::fopen(path_.c_str(), "ab");
  if (file == nullptr) {
    return false;
  }
  // Unbuffered: a write then tells how much of the line really reached the file.
  std::setvbuf(file, nullptr, _IONBF, 0);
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
    error = text::error_text(errno);
    return false;
  }
  return renamed;
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);

  if (file_ == nullptr && !open_file()) {
    lose_line("cannot reopen", text::error_text(errno));
    return;
  }
  // `size_` counts only what reached the file, so a failing disk never makes a good file look
  // full and rotate it away.
  if (size_ > 0 && size_ + line.size() >= max_bytes_) {
    std::string error;
    if (!rotate(error)) {
      lose_line("cannot rotate", error);
      return;
    }
  }
  errno = 0;
  const std::size_t written = std::fwrite(line.data(), 1, line.size(), file_);
  // A failed write may still report the whole line as written (glibc does, for unbuffered
  // streams), so the stream's error flag decides.
  if (written != line.size() || std::ferror(file_) != 0) {
    const int error = errno != 0 ? errno : EIO;
    std::clearerr(file_);
    // Take back whatever part of the line reached the file, so that it holds whole lines only.
    std::error_code ec;
    const auto actual = std::filesystem::file_size(path_, ec);
    if (!ec && actual > size_) {
      std::filesystem::resize_file(path_, size_, ec);
      if (ec) {
        size_ = static_cast<std::size_t>(actual);
      }
    }
    lose_line("cannot write to", text::error_text(error));
    return;
  }
  size_ += written;
  if (lost_ > 0) {
    fmt::print(stderr, "tessara: debug log {} is written again; {} line{} lost\n", path_.string(),
               lost_, lost_ == 1 ? "" : "s");
    lost_ = 0;
  }
}

void RotatingFileSink::flush_() {
  if (file_ != nullptr) {
    std::fflush(file_);
  }
}

void RotatingFileSink::lose_line(const std::string& what, const std::string& error) {
  // One report per episode; the count follows when writing works again.
  if (lost_++ == 0) {
    fmt::print(stderr, "tessara: {} debug log {}: {}; lines are lost until it works again\n", what,
               path_.string(), error);
  }
}

}  // namespace tessara
