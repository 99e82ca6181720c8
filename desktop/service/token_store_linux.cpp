#include "service/secret_store.hpp"

namespace norv {

std::shared_ptr<TokenStore> system_token_store(const std::filesystem::path& data_dir) {
  return make_token_store(System::other, data_dir, nullptr, nullptr);
}

}  // namespace norv
