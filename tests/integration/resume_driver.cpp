// The program that the resume tests start, and kill, in place of the window:
// a Controller signed in to the development service with the given token,
// its data folder under the given home folder.
//
//   resume_driver SERVER TOKEN HOME send FILE... [--to EMAIL]
//       waits for the workspace check, adds the files (and a recipient) and
//       sends; the test kills it on the way.
//   resume_driver SERVER TOKEN HOME resume
//       waits for the offer of the unfinished send and resumes it.
//
// Both print the last state as one line of JSON and leave with 0 when the
// send reached the done screen, 1 when it failed, 2 when the state they wait
// for never came.

#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "fake_window.hpp"
#include "service/secret_store.hpp"
#include "test_support.hpp"

namespace {

using norv::Json;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: resume_driver SERVER TOKEN HOME send FILE... [--to EMAIL] | resume\n";
    return 64;
  }
  const std::string mode = argv[4];
  std::vector<std::string> paths;
  std::vector<std::string> recipients;
  for (int i = 5; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--to" && i + 1 < argc) recipients.push_back(argv[++i]);
    else paths.push_back(arg);
  }

  norv::ControllerOptions o;
  o.server_url = argv[1];
  o.settings.home = argv[3];
  o.settings.getenv = [](const std::string&) { return std::nullopt; };
  o.settings.system = norv::System::other;
  o.tokens = std::make_shared<norv::test::FixedTokenStore>(argv[2]);
  o.manifest_url = "";
  o.open_url = [](const std::string&) {};
  o.uploader.sleeper = [](double, const norv::Event& stop) { return stop.is_set(); };
  o.uploader.jitter = [] { return 1.0; };
  o.uploader.scheduler_wait = 0.05;
  o.after_upload_delay = 0.01;
  auto controller = std::make_shared<norv::Controller>(std::move(o));
  controller->attach([](const Json&) {});

  auto state = [&] { return controller->snapshot(); };
  auto finish = [&](int code) {
    Json s = state();
    std::cout << Json{{"screen", s["screen"]},       {"url", s["url"]},     {"error", s["error"]},
                      {"sentTo", s["sentTo"]},       {"resume", s["resume"]}, {"progress", s["progress"]}}
                     .dump()
              << std::endl;
    return code;
  };
  auto wait = [](const std::function<bool()>& p, int seconds) {
    return norv::test::wait_for(p, std::chrono::seconds(seconds));
  };

  controller->ready();
  if (mode == "send") {
    if (!wait([&] { return state()["workspaceReady"] == true; }, 30)) return finish(2);
    controller->add_paths(paths);
    for (const auto& r : recipients) {
      if (controller->add_email(r)) return finish(2);
    }
    controller->start();
  } else if (mode == "resume") {
    if (!wait([&] { return state()["resume"].is_object(); }, 30)) return finish(2);
    std::cout << Json{{"offer", state()["resume"]}}.dump() << std::endl;
    controller->resume();
  } else {
    return 64;
  }
  if (!wait([&] { return controller->is_uploading() || state()["screen"] == "done"; }, 10)) return finish(2);
  if (!wait([&] { return !controller->is_uploading(); }, 120)) return finish(2);
  return finish(state()["screen"] == "done" ? 0 : 1);
}
