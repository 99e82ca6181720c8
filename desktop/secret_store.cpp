#include "secret_store.hpp"

namespace norv {

namespace {
// Placeholder until the per-system stores land: nothing is kept.
class NoStore final : public TokenStore {
 public:
  std::optional<std::string> load_token() override { return std::nullopt; }
  void save_token(const std::string&) override {}
  void clear_token() override {}
};
}  // namespace

std::shared_ptr<TokenStore> system_token_store(const std::filesystem::path&) { return std::make_shared<NoStore>(); }

}  // namespace norv
