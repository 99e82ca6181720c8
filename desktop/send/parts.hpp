#pragma once

// A fixed pool of workers of one file (its parts, or its service calls), with a
// bounded wait for the first finished task. Only the scheduler's thread calls
// it; the workers are background threads named "{prefix}_{i}".

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace norv {

class PartPool {
 public:
  using Task = std::function<std::string()>;
  struct Finished {
    int id;
    std::string value;
    std::exception_ptr failure;  // set when the task threw
  };

  // `on_finished`, when given, runs on the worker right after each result is
  // queued for wait_finished (so that a scheduler waiting on another pool wakes).
  PartPool(const std::string& prefix, int size, std::function<void()> on_finished = {});
  ~PartPool();  // close()
  PartPool(const PartPool&) = delete;
  PartPool& operator=(const PartPool&) = delete;

  // Queues a task; returns its id.
  int submit(Task task);
  // The tasks that finished since the last call, waiting up to `timeout` for
  // at least one when none has.
  std::vector<Finished> wait_finished(std::chrono::duration<double> timeout);
  // Ends the current wait_finished at once (or the next one, when none waits).
  // Any thread may call it.
  void wake();
  // Drops the tasks that no worker has begun.
  void withdraw_pending();
  // Lets the workers end once the queue is empty and waits until every one has ended.
  void close();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace norv
