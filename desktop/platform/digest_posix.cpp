/*
 * Wraps an OpenSSL digest context that the constructor prepares, update() feeds and hex()
 * finishes, and fills buffers from OpenSSL's random generator. A failed call becomes a
 * std::runtime_error.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <stdexcept>

#include "platform/digest.hpp"

namespace norv::crypto {

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

struct Sha256::Impl {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  // The null check must come first, as the context's allocation can fail. On a throw impl_ still
  // frees the context.
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  // An empty piece changes nothing and skips the call, so its pointer may be null.
  if (size > 0 && EVP_DigestUpdate(impl_->ctx.get(), data, size) != 1) throw std::runtime_error("SHA-256 failed");
}

std::string Sha256::hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), md.data(), &len) != 1) throw std::runtime_error("SHA-256 failed");
  // The buffer has room for the largest digest; only the `len` bytes written are spelled out.
  return to_hex(md.data(), len);
}

void random_bytes(void* out, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (size > 0) {
    // RAND_bytes takes an int count, so a larger request is split into pieces.
    int piece = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    if (RAND_bytes(bytes, piece) != 1) throw std::runtime_error("no secure random bytes");
    bytes += piece;
    size -= static_cast<std::size_t>(piece);
  }
}

}  // namespace norv::crypto
