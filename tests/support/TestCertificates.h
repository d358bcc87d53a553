// Test certificates made once per test process with the openssl program.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/TempFolder.h"

namespace testsupport {

// A CA, a server certificate for localhost and 127.0.0.1, a client
// certificate, a server certificate for another name, one from an untrusted
// CA ("rogue", by "rogueca") and one from a third CA that a test may come to
// trust ("otherserver", by "otherca"), made with the openssl program in a
// private folder once per test process (EC keys: fast to make). Keys follow the "<name>Private.pem"
// convention; the folder is removed when the process that made it ends.
class TestCertificates {
 public:
  static const TestCertificates& Get() {
    static const TestCertificates certificates;
    return certificates;
  }

  const std::string& Dir() const { return dir_; }
  std::string Cert(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
  std::string Key(const std::string& name) const { return dir_ + "/" + name + "Private.pem"; }

  ~TestCertificates() {
    if (::getpid() == owner_ && !dir_.empty()) std::filesystem::remove_all(dir_);
  }

 private:
  TestCertificates() : owner_(::getpid()) {
    std::string pattern = ::testing::TempDir() + "corvane-tls-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "cannot make a temporary folder";
      return;
    }
    dir_ = pattern;
    std::ofstream(dir_ + "/make.sh") << kScript;
    const std::string command =
        "sh '" + dir_ + "/make.sh' '" + dir_ + "' > '" + dir_ + "/make.log' 2>&1";
    if (std::system(command.c_str()) != 0)
      ADD_FAILURE() << "making test certificates failed:\n"
                    << TempFolder::ReadFile(dir_ + "/make.log");
  }

  static constexpr const char* kScript = R"SH(set -e
cd "$1"
cat > req.cnf <<'EOF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = CA:FALSE
subjectAltName = DNS:localhost,IP:127.0.0.1
extendedKeyUsage = serverAuth,clientAuth
[other_ext]
basicConstraints = CA:FALSE
subjectAltName = DNS:elsewhere.invalid
extendedKeyUsage = serverAuth,clientAuth
[client_ext]
basicConstraints = CA:FALSE
extendedKeyUsage = clientAuth
EOF
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }
ca() {
  key "$1.key"
  openssl req -config req.cnf -new -x509 -key "$1.key" -subj "/CN=$2" -days 3650 -extensions ca_ext -out "$1.pem"
}
leaf() {
  key "$1Private.pem"
  openssl req -config req.cnf -new -key "$1Private.pem" -subj "$2" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA "$4.pem" -CAkey "$4.key" -CAcreateserial -days 825 -extfile req.cnf -extensions "$3" -out "$1.pem"
}
ca ca "Corvane Test CA"
ca rogueca "Rogue Test CA"
ca otherca "Other Test CA"
leaf server "/O=Corvane Test/CN=localhost" server_ext ca
leaf client "/CN=Corvane Test Client" client_ext ca
leaf wronghost /CN=elsewhere.invalid other_ext ca
leaf rogue /CN=localhost server_ext rogueca
leaf otherserver /CN=localhost server_ext otherca
cat server.pem serverPrivate.pem > combined.pem
# The same keys under "<name>.key", the other convention certificate names use.
for name in server wronghost rogue otherserver client; do cp "${name}Private.pem" "$name.key"; done
cp client.pem locked.pem
openssl pkey -in clientPrivate.pem -aes256 -passout pass:open-sesame -out lockedPrivate.pem
)SH";

  std::string dir_;
  pid_t owner_;
};

}  // namespace testsupport
