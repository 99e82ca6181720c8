#include "service.hpp"

namespace devsvc {
void install_transfer_routes(httplib::Server&, Context&) {}
}  // namespace devsvc
