#include "app/ui_push.hpp"

#include <exception>

#include "base/log.hpp"
#include "base/threads.hpp"

namespace norv {

UiPusher::UiPusher(SendSnapshot send) : shared_(std::make_shared<Shared>()) {
  start_thread("norv-ui-push", [shared = shared_, send = std::move(send)] {
    for (;;) {
      nlohmann::json snapshot;
      {
        std::unique_lock lock(shared->mutex);
        shared->cv.wait(lock, [&] { return shared->latest.has_value() || shared->closed; });
        if (shared->closed) return;
        snapshot = std::move(*shared->latest);
        shared->latest.reset();
      }
      try {
        send(snapshot);
      } catch (...) {
        log::get("ui_push")->warn("Durum pencereye yazılamadı\n{}", log::trace(std::current_exception()));
      }
    }
  });
}

UiPusher::~UiPusher() { close(); }

void UiPusher::push(nlohmann::json snapshot, std::uint64_t stamp) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return;
    if (stamp != 0) {
      if (stamp <= shared_->newest_stamp) return;
      shared_->newest_stamp = stamp;
    }
    shared_->latest = std::move(snapshot);
  }
  shared_->cv.notify_one();
}

void UiPusher::close() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    shared_->latest.reset();
  }
  shared_->cv.notify_one();
}

std::string render_script(const nlohmann::json& snapshot) {
  // Invalid UTF-8 (a file name from a foreign disk) becomes U+FFFD instead of
  // failing the whole snapshot.
  return "window.norv && window.norv.render(" +
         snapshot.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace) + ")";
}

SendSnapshot window_sender(std::shared_ptr<Window> window) {
  return [window = std::move(window)](const nlohmann::json& snapshot) { window->eval(render_script(snapshot)); };
}

}  // namespace norv
