#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process.hpp"

namespace norv::test {

// Records the programs it is asked to run; `answer` decides each result
// (status 0 by default) and may throw to act as a program that cannot start.
class FakeProcesses final : public platform::ProcessRunner {
 public:
  std::vector<std::vector<std::string>> runs, detached;
  std::function<platform::ProcessResult(const std::vector<std::string>&)> answer;

  platform::ProcessResult run(const std::vector<std::string>& argv) override {
    {
      std::lock_guard lock(mutex_);
      runs.push_back(argv);
    }
    return answer ? answer(argv) : platform::ProcessResult{};
  }
  void start_detached(const std::vector<std::string>& argv) override {
    std::lock_guard lock(mutex_);
    detached.push_back(argv);
  }

 private:
  std::mutex mutex_;
};

}  // namespace norv::test
