// Prints the page-side bridge script of a transport ("webkit" or "webview2")
// with the program's operations, for the page tests to inject into Chromium.
#include <cstring>
#include <iostream>

#include "app/bridge.hpp"
#include "app/bridge_channel.hpp"

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "webkit") != 0 && std::strcmp(argv[1], "webview2") != 0)) {
    std::cerr << "usage: bridge_page_script webkit|webview2\n";
    return 2;
  }
  auto transport = std::strcmp(argv[1], "webview2") == 0 ? norv::BridgeTransport::web_message
                                                         : norv::BridgeTransport::webkit_reply;
  std::cout << norv::bridge_page_script(transport, norv::Bridge::operations());
  return 0;
}
