// The Windows window (WebView2) is not part of this build: a primary process
// says so and ends. The hand-off, --register and --unregister work as usual.
#include <cstdio>

#include "light/window_module.hpp"

namespace norv {

int open_window(const std::vector<std::string>&, std::optional<SocketHandle> listener, bool) {
  if (listener) close_socket(*listener);
  std::fprintf(stderr, "Bu derlemede pencere yok.\n");
  return 1;
}

}  // namespace norv
