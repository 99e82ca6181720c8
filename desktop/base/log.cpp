#include "base/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <system_error>
#include <typeinfo>
#include <unordered_map>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

namespace norv::log {

namespace {

#if defined(_WIN32)
constexpr const char* LINE_END = "\r\n";
#else
constexpr const char* LINE_END = "\n";
#endif

const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::trace: return "DEBUG";
    default: return "INFO";
  }
}

// "desktop.log" with its two backups "desktop.log.1" and "desktop.log.2".
// Rotates before a record that would make the file reach MAX_BYTES.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(std::filesystem::path path, Rename rename) : path_(std::move(path)), rename_(std::move(rename)) {
    open(std::ios::app);
    if (!out_) throw std::system_error(errno, std::generic_category(), "log file");
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string record = format(msg);
    // An empty file is never rotated: a single oversized record would
    // otherwise push both backups out for nothing.
    if (size_ > 0 && size_ + record.size() >= MAX_BYTES) rotate();
    if (!out_) return;
    out_.write(record.data(), static_cast<std::streamsize>(record.size()));
    size_ += record.size();
  }
  void flush_() override { out_.flush(); }

 private:
  static std::string format(const spdlog::details::log_msg& msg) {
    auto since = msg.time.time_since_epoch();
    std::time_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &secs);
#else
    localtime_r(&secs, &local);
#endif
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char ms[8];
    std::snprintf(ms, sizeof ms, ",%03d", static_cast<int>(millis));
    std::string record;
    record.reserve(64 + msg.payload.size());
    record.append(stamp).append(ms).append(" ").append(level_name(msg.level)).append(" ");
    record.append(msg.logger_name.data(), msg.logger_name.size()).append(": ");
    // Trace lines inside the message take the platform's line end too.
    for (char c : std::string_view(msg.payload.data(), msg.payload.size())) {
      if (c == '\n') record.append(LINE_END);
      else record.push_back(c);
    }
    record.append(LINE_END);
    return record;
  }

  void open(std::ios::openmode mode) {
    out_.open(path_, std::ios::binary | mode);
    std::error_code ec;
    auto size = std::filesystem::file_size(path_, ec);
    size_ = ec ? 0 : static_cast<std::size_t>(size);
  }

  void rotate() {
    out_.close();
    // The suffix is appended to the native path: going through text would
    // pass the folder's name through the ANSI code page on Windows.
    auto backup = [&](int n) {
      std::filesystem::path p = path_;
      p += "." + std::to_string(n);
      return p;
    };
    auto exists = [](const std::filesystem::path& p) {
      std::error_code ec;
      return std::filesystem::exists(p, ec);
    };
    std::error_code ec;
    std::filesystem::remove(backup(BACKUPS), ec);
    for (int n = BACKUPS - 1; n >= 1; --n) {
      if (exists(backup(n))) rename_(backup(n), backup(n + 1));
    }
    if (!rename_(path_, backup(1))) {
      // The file is held elsewhere: put the backups back, keep appending to
      // it, and try again before the next record. Never start it afresh.
      for (int n = 1; n < BACKUPS; ++n) {
        if (exists(backup(n + 1)) && !exists(backup(n))) rename_(backup(n + 1), backup(n));
      }
      open(std::ios::app);
      return;
    }
    open(std::ios::trunc);
    size_ = 0;
  }

  std::filesystem::path path_;
  Rename rename_;
  std::ofstream out_;
  std::size_t size_ = 0;
};

// Every logger of the program writes through this one sink; it holds the
// file sink once setup has opened it, and nothing before.
// The loggers are kept here rather than in spdlog's own registry, which is
// destroyed at exit while a detached thread may still be logging.
struct Registry {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  bool ready = false;
};

Registry& registry() {
  static Registry* r = new Registry();  // lives until the process ends
  return *r;
}

// Called with the registry's mutex held.
std::shared_ptr<spdlog::logger> make(const std::string& name, spdlog::level::level_enum level) {
  auto& slot = registry().loggers[name];
  if (!slot) {
    slot = std::make_shared<spdlog::logger>(name, registry().sink);
    slot->set_level(level);
    slot->flush_on(spdlog::level::info);
  }
  return slot;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view module) {
  std::lock_guard lock(registry().mutex);
  return make("norv_desktop." + std::string(module), spdlog::level::info);
}

bool setup(const std::filesystem::path& folder, LogOptions options) {
  if (!options.rename) {
    options.rename = [](const std::filesystem::path& from, const std::filesystem::path& to) {
      std::error_code ec;
      std::filesystem::rename(from, to, ec);
      return !ec;
    };
  }
  try {
    std::filesystem::create_directories(folder);
    auto file = std::make_shared<RotatingFileSink>(folder / "desktop.log", std::move(options.rename));
    registry().sink->set_sinks({file});
    std::lock_guard lock(registry().mutex);
    // Everything else (libraries logging through spdlog's default logger)
    // reaches the file at WARNING and above, as the root logger.
    spdlog::set_default_logger(make("root", spdlog::level::warn));
    registry().ready = true;
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string trace(std::exception_ptr failure) {
  if (!failure) return "";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::string type = typeid(e).name();
#if defined(__GNUG__)
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.c_str(), nullptr, nullptr, &status),
                                                std::free);
    if (status == 0 && name) type = name.get();
#endif
    return type + ": " + e.what();
  } catch (...) {
    return "unknown failure";
  }
}

void background_failure(std::string_view thread, std::exception_ptr failure) {
  std::string message = "Arka plan hatası (" + std::string(thread) + ")";
  bool ready;
  {
    std::lock_guard lock(registry().mutex);
    ready = registry().ready;
  }
  if (!ready) {
    std::cerr << message << "\n" << trace(failure) << std::endl;
    return;
  }
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(registry().mutex);
    logger = make("norv", spdlog::level::err);
  }
  logger->error("{}\n{}", message, trace(failure));
}

void flush() { registry().sink->flush(); }

}  // namespace norv::log
