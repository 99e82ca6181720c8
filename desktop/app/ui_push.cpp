#include "app/ui_push.hpp"

#include <exception>

#include "base/log.hpp"
#include "base/threads.hpp"
#include "light/byte_text.hpp"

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

namespace {

// The snapshot with every text that is no UTF-8 (a file name from an old
// archive or a Latin-1 disk, in the file list, the progress, a message) in
// its form to read.
nlohmann::json readable(const nlohmann::json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    return is_utf8(text) ? value : nlohmann::json(display_text(text));
  }
  if (!value.is_structured()) return value;
  nlohmann::json out = value.is_array() ? nlohmann::json::array() : nlohmann::json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (value.is_array()) {
      out.push_back(readable(*it));
    } else {
      out[is_utf8(it.key()) ? it.key() : display_text(it.key())] = readable(it.value());
    }
  }
  return out;
}

}  // namespace

std::string render_script(const nlohmann::json& snapshot) {
  constexpr auto HEAD = "window.norv && window.norv.render(";
  try {
    return HEAD + snapshot.dump(-1, ' ', /*ensure_ascii=*/true) + ")";
  } catch (const nlohmann::json::type_error&) {
    // A text that is no UTF-8: the state copied once more with it readable.
    return HEAD + readable(snapshot).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ")";
  }
}

SendSnapshot window_sender(std::shared_ptr<Window> window) {
  return [window = std::move(window)](const nlohmann::json& snapshot) { window->eval(render_script(snapshot)); };
}

}  // namespace norv
