/*
 * Creates Ed25519 keys, signs bytes with them and builds the JSON manifest that is to be signed,
 * using OpenSSL for the key work. Private keys come in and go out as PEM text, while public keys
 * and signatures leave as Base64 of their raw bytes. Deriving a public key and signing both load
 * the PEM through one helper that refuses other key types. Building the manifest needs no key: it
 * checks its input, then hashes each installer in pieces. Failures are thrown, and OpenSSL objects
 * are held by owning pointers, so they are freed on those paths too.
 */
#include "signing.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <memory>
#include <stdexcept>

#include "service/crypto.hpp"
#include "update/updater.hpp"

namespace norv::release {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey read_private(const std::string& pem) {
  // The BIO reads straight from the string's memory without copying it, so the PEM text must
  // outlive it.
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Pkey key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
  // PEM can hold other kinds of key, such as RSA, which would parse without error; the type is
  // therefore checked as well.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) throw std::runtime_error("not an Ed25519 private key");
  return key;
}

std::string public_of(EVP_PKEY* key) {
  unsigned char raw[32];
  // Goes in as the buffer's capacity and comes back as the bytes written. The 32 bytes give 44
  // Base64 characters: ten groups of three make 40, and the last two bytes make 4 with padding.
  std::size_t length = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != sizeof raw) {
    throw std::runtime_error("cannot read the public key");
  }
  return crypto::encode_base64(std::string_view(reinterpret_cast<const char*>(raw), length));
}

}  // namespace

KeyPair generate_key_pair() {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  // Must start as null, which tells OpenSSL to allocate the key itself. The owning pointer takes
  // it over right after the call succeeds.
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    throw std::runtime_error("cannot make an Ed25519 key");
  }
  Pkey key(raw);
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  // No cipher or passphrase is given, so the PEM text holds the private key unencrypted.
  if (!out || PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::runtime_error("cannot write the private key");
  }
  // Points into the BIO's own buffer, which has no terminator and goes away with the BIO, so the
  // text is copied by length before returning.
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  return KeyPair{std::string(data, static_cast<std::size_t>(size)), public_of(key.get())};
}

std::string public_key_of(const std::string& private_pem) { return public_of(read_private(private_pem).get()); }

std::string sign(const std::string& private_pem, std::string_view bytes) {
  Pkey key = read_private(private_pem);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  // Ed25519 hashes internally, so no digest is named and the message goes through the one-shot
  // call instead of in pieces. The 64-byte result becomes 88 Base64 characters.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size()) != 1) {
    throw std::runtime_error("cannot sign");
  }
  return crypto::encode_base64(std::string_view(reinterpret_cast<const char*>(signature), length));
}

nlohmann::json make_manifest(const std::string& version, const std::string& minimum, const std::string& notes,
                             const std::vector<Installer>& installers) {
  // Turns the updater's own error type into std::invalid_argument, which callers handle like the
  // other refusals.
  try {
    (void)parse_version(version);
    if (!minimum.empty()) (void)parse_version(minimum);
  } catch (const UpdateError& e) {
    throw std::invalid_argument(e.message);
  }
  nlohmann::json manifest = {{"version", version}};
  if (!minimum.empty()) manifest["minimumVersion"] = minimum;
  if (!notes.empty()) manifest["notes"] = notes;
  for (const auto& installer : installers) {
    // The platform becomes a top-level key beside "version" and "notes", so this check also keeps
    // an entry from replacing those fields.
    if (installer.platform != "windows" && installer.platform != "macos" && installer.platform != "linux") {
      throw std::invalid_argument("unknown platform: " + installer.platform);
    }
    if (!allowed_url(installer.url)) throw std::invalid_argument("the program refuses this address: " + installer.url);
    std::ifstream in(installer.file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + installer.file.string());
    crypto::Sha256 digest;
    std::int64_t size = 0;
    std::string buffer(1 << 20, '\0');
    // The last read usually comes up short and fails the stream, but its bytes still count. A file
    // of 2.5 MiB arrives as 1, 1 and 0.5 MiB, and the loop ends only after the last part is
    // hashed.
    while (in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      auto got = static_cast<std::size_t>(in.gcount());
      digest.update(buffer.data(), got);
      size += static_cast<std::int64_t>(got);
    }
    // Reaching the end also sets the fail bit, so only the bad bit tells a real read error from a
    // normal finish.
    if (in.bad()) throw std::runtime_error("cannot read " + installer.file.string());
    if (size == 0) throw std::invalid_argument(installer.file.string() + " is empty");
    manifest[installer.platform] = {{"url", installer.url}, {"sha256", digest.hex()}, {"size", size}};
  }
  return manifest;
}

}  // namespace norv::release
