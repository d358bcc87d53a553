// PassphraseKeysInternal: PBKDF2 master keys cached per pass phrase, HKDF for each use.
#include "PassphraseKeysInternal.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>

namespace corvane {

namespace {

using Block = std::array<unsigned char, 32>;

constexpr int kIterations = 10000;
constexpr size_t kMaxCached = 32;
// A fixed salt lets the stretched key be reused across messages; each message
// still gets its own key through the random salt given to HKDF.
constexpr std::string_view kMasterSalt = "corvane.sealvault.passphrase.v1";

struct Cache {
  std::mutex lock;
  std::map<Block, Block> masters;  // SHA-256 of the pass phrase -> PBKDF2 output
  ~Cache() {
    for (auto& [index, master] : masters) OPENSSL_cleanse(master.data(), master.size());
  }
};

// Algorithms fetched from the provider once: an implicit fetch on every call
// (EVP_sha256() handed to a digest, a KDF looked up by name) takes the
// provider store's lock and compares names each time. Never freed; they live
// as long as the library.
EVP_MD* Sha256() {
  static EVP_MD* const digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return digest;
}

EVP_KDF* Hkdf() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

Cache& Masters() {
  static Cache cache;
  return cache;
}

bool Master(std::string_view passphrase, Block& master) {
  Block index{};
  unsigned int size = 0;
  const EVP_MD* sha256 = Sha256() != nullptr ? Sha256() : EVP_sha256();
  if (EVP_Digest(passphrase.data(), passphrase.size(), index.data(), &size, sha256, nullptr) != 1)
    return false;
  Cache& cache = Masters();
  {
    std::lock_guard<std::mutex> guard(cache.lock);
    if (auto found = cache.masters.find(index); found != cache.masters.end()) {
      master = found->second;
      return true;
    }
  }
  // Stretched outside the lock; two threads may both stretch a new pass
  // phrase, with the same result.
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                        reinterpret_cast<const unsigned char*>(kMasterSalt.data()),
                        static_cast<int>(kMasterSalt.size()), kIterations, EVP_sha256(),
                        static_cast<int>(master.size()), master.data()) != 1)
    return false;
  std::lock_guard<std::mutex> guard(cache.lock);
  if (cache.masters.size() >= kMaxCached) cache.masters.clear();
  cache.masters[index] = master;
  return true;
}

struct KdfContextFree {
  void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};
using KdfContext = std::unique_ptr<EVP_KDF_CTX, KdfContextFree>;

}  // namespace

bool PassphraseKeys::Derive(std::string_view passphrase, std::span<const unsigned char> salt,
                            std::string_view purpose, std::span<unsigned char> out) {
  Block master{};
  if (!Master(passphrase, master)) return false;
  KdfContext context(Hkdf() != nullptr ? EVP_KDF_CTX_new(Hkdf()) : nullptr);
  // HKDF takes an empty salt as "no salt"; the parameter must still point somewhere.
  static const unsigned char kNoSalt = 0;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, master.data(), master.size()),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt.empty() ? &kNoSalt : salt.data()),
          salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(purpose.data()),
                                        purpose.size()),
      OSSL_PARAM_construct_end(),
  };
  const bool derived =
      context != nullptr && EVP_KDF_derive(context.get(), out.data(), out.size(), params) == 1;
  OPENSSL_cleanse(master.data(), master.size());
  return derived;
}

}  // namespace corvane
