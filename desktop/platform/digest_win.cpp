// Windows: SHA-256 and random bytes from CNG (bcrypt).
#include <windows.h>
#include <bcrypt.h>

#include <array>
#include <climits>
#include <stdexcept>

#include "platform/digest.hpp"

namespace norv::crypto {

namespace {

// The unique_ptr holds a void*, so the deleter casts it back to the handle type CNG expects.
struct HashClose {
  void operator()(void* h) const { BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(h)); }
};
struct ProviderClose {
  void operator()(void* h) const { BCryptCloseAlgorithmProvider(static_cast<BCRYPT_ALG_HANDLE>(h), 0); }
};

// NTSTATUS failures have the top bit set and so are negative; success and informational codes are
// not.
bool ok(NTSTATUS status) { return status >= 0; }

}  // namespace

// The provider outlives its hash object (declared first, destroyed last).
struct Sha256::Impl {
  std::unique_ptr<void, ProviderClose> provider;
  std::unique_ptr<void, HashClose> hash;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!ok(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    throw std::runtime_error("SHA-256 is not available");
  }
  // Owned before the hash is created, so a throw from the next step still closes the provider.
  impl_->provider.reset(alg);
  BCRYPT_HASH_HANDLE h = nullptr;
  // With no buffer given for the hash object, CNG allocates it and frees it when the hash is
  // destroyed.
  if (!ok(BCryptCreateHash(alg, &h, nullptr, 0, nullptr, 0, 0))) throw std::runtime_error("SHA-256 is not available");
  impl_->hash.reset(h);
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    // ULONG has 32 bits while size_t may have 64, so a larger input is fed in several pieces; the
    // digest is the same.
    auto piece = static_cast<ULONG>(std::min<std::size_t>(size, ULONG_MAX));
    // The cast only meets CNG's non-const parameter; the input is not written to.
    if (!ok(BCryptHashData(impl_->hash.get(), const_cast<PUCHAR>(bytes), piece, 0))) {
      throw std::runtime_error("SHA-256 failed");
    }
    bytes += piece;
    size -= piece;
  }
}

std::string Sha256::hex() {
  // SHA-256 gives 32 bytes, and BCryptFinishHash wants the buffer's size to match exactly.
  std::array<unsigned char, 32> md{};
  if (!ok(BCryptFinishHash(impl_->hash.get(), md.data(), static_cast<ULONG>(md.size()), 0))) {
    throw std::runtime_error("SHA-256 failed");
  }
  return to_hex(md.data(), md.size());
}

void random_bytes(void* out, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (size > 0) {
    auto piece = static_cast<ULONG>(std::min<std::size_t>(size, ULONG_MAX));
    // The null algorithm handle is valid only together with the system-preferred flag.
    if (!ok(BCryptGenRandom(nullptr, bytes, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      throw std::runtime_error("no secure random bytes");
    }
    bytes += piece;
    size -= piece;
  }
}

}  // namespace norv::crypto
