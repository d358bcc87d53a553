// Tests of CertificateStore: certificate directory precedence and certificate/key file resolution.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "platform/CertificateStore.h"

namespace {

namespace fs = std::filesystem;
using corvane::platform::CertificateStore;

constexpr const char* kCertificate =
    "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
constexpr const char* kKey = "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n";

class CertificateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"CORVANE_CERTS", "XDG_CONFIG_HOME", "HOME"}) {
      const char* value = std::getenv(name);
      saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }
    char pattern[] = "/tmp/certstore-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    fs::remove_all(dir_);
  }
  void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  std::map<std::string, std::optional<std::string>> saved_;
  fs::path dir_;
};

TEST_F(CertificateStoreTest, DirectoryPrecedence) {
  setenv("CORVANE_CERTS", "/certs", 1);
  setenv("XDG_CONFIG_HOME", "/xdg", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(CertificateStore::Directory(), "/certs");
  unsetenv("CORVANE_CERTS");
  EXPECT_EQ(CertificateStore::Directory(), "/xdg/corvane/certs");
  setenv("XDG_CONFIG_HOME", "", 1);
  EXPECT_EQ(CertificateStore::Directory(), "/home/u/.config/corvane/certs");
  unsetenv("HOME");
  EXPECT_EQ(CertificateStore::Directory(), "");
}

TEST_F(CertificateStoreTest, NamesResolveToCertificateAndKeyFiles) {
  setenv("CORVANE_CERTS", (dir_ / "store").c_str(), 1);
  Write(dir_ / "store" / "both.pem", std::string(kCertificate) + kKey);
  Write(dir_ / "store" / "split.pem", kCertificate);
  Write(dir_ / "store" / "split.key", kKey);
  Write(dir_ / "store" / "keyless.pem", kCertificate);
  Write(dir_ / "elsewhere.crt", kCertificate);
  Write(dir_ / "elsewhere.crt.key", kKey);

  struct Case {
    std::string name;
    std::optional<std::pair<fs::path, fs::path>> expected;
  } cases[] = {
      {"both", std::pair{dir_ / "store/both.pem", dir_ / "store/both.pem"}},
      {"split", std::pair{dir_ / "store/split.pem", dir_ / "store/split.key"}},
      {(dir_ / "store/split.pem").string(),
       std::pair{dir_ / "store/split.pem", dir_ / "store/split.key"}},
      {(dir_ / "elsewhere.crt").string(),
       std::pair{dir_ / "elsewhere.crt", dir_ / "elsewhere.crt.key"}},
      {"keyless", std::nullopt},
      {"missing", std::nullopt},
      {"", std::nullopt},
      {(dir_ / "store").string(), std::nullopt},  // a directory is no certificate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto files = CertificateStore::Resolve(c.name);
    ASSERT_EQ(files.has_value(), c.expected.has_value());
    if (!files) continue;
    EXPECT_EQ(fs::path(files->certificate), c.expected->first);
    EXPECT_EQ(fs::path(files->key), c.expected->second);
  }
}

}  // namespace
