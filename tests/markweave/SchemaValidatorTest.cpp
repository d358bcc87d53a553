// Tests of SchemaValidator: schema lists across two namespaces, both validation ways against xmllint,
// error texts and limits, the shared collection, schemas over HTTP, refusals.
#include "markweave/SchemaValidator.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "wirelane/http/HttpPeerServers.h"

namespace {

// All data files come from the directory given by CORVANE_TEST_DATA_DIR at build time.
const std::string kData = std::string(CORVANE_TEST_DATA_DIR) + "/markweave/";

struct Verdict {
  bool valid;
  std::string error;
};

using Method = bool (SchemaValidator::*)(const char*, const char**, const char**, BSTR*);

// Appends the nullptr that ends the schema list the validator walks. An empty list is passed as
// nullptr, which makes the validator use the schemas it already holds, as the no-list cases below
// rely on.
Verdict Check(SchemaValidator& validator, Method method, const std::string& document,
              std::vector<const char*> schemas = {}, std::vector<const char*> namespaces = {}) {
  BSTR error = nullptr;
  if (!schemas.empty()) schemas.push_back(nullptr);
  const bool valid = (validator.*method)(document.c_str(), schemas.empty() ? nullptr : schemas.data(),
                                         namespaces.empty() ? nullptr : namespaces.data(), &error);
  Verdict verdict{valid, corvane::platform::Utf8FromBstr(error)};
  SysFreeString(error);
  return verdict;
}

// xmllint's verdict for the same files: true when it says "validates".
bool XmllintValidates(const std::string& schema, const std::string& document) {
  // Both paths are quoted for the shell and xmllint's messages are discarded; only a normal exit
  // with status 0 counts as valid.
  const std::string command = "xmllint --noout --schema '" + schema + "' '" + document + "' 2>/dev/null";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Each case runs both ways, each on a new validator, so a schema the first way loaded cannot
// change the second way's verdict.
TEST(SchemaValidatorTest, VerdictsMatchXmllintForBothWays) {
  const std::string order = kData + "order.xsd";
  const std::string memo = kData + "memo.xsd";
  const struct {
    std::string schema;
    const char* document;
  } cases[] = {
      {order, "order-valid.xml"},         {order, "order-bad-sku.xml"},
      {order, "order-missing-line.xml"},  {order, "order-bad-attribute.xml"},
      {order, "order-malformed.xml"},     {memo, "memo-valid.xml"},
      {memo, "memo-invalid.xml"},
  };
  for (const auto& c : cases) {
    const std::string document = kData + c.document;
    const bool expected = XmllintValidates(c.schema, document);
    SchemaValidator dom(200, false);
    EXPECT_EQ(Check(dom, &SchemaValidator::ValidateXML, document, {c.schema.c_str()}).valid,
              expected)
        << c.document;
    SchemaValidator stream(200, false);
    const Verdict streamed =
        Check(stream, &SchemaValidator::ValidateXML2, document, {c.schema.c_str()});
    EXPECT_EQ(streamed.valid, expected) << c.document << ": " << streamed.error;
    // The streaming way returns an error text exactly when the document is invalid, and none when
    // it is valid.
    EXPECT_EQ(streamed.error.empty(), expected) << c.document;
  }
}

TEST(SchemaValidatorTest, ErrorTextsNameThePositionAndReason) {
  const std::string order = kData + "order.xsd";
  SchemaValidator dom(200, false);
  Verdict v = Check(dom, &SchemaValidator::ValidateXML, kData + "order-bad-sku.xml", {order.c_str()});
  EXPECT_FALSE(v.valid);
  EXPECT_EQ(v.error.rfind("At line 4 position ", 0), 0u) << v.error;
  EXPECT_NE(v.error.find(" Error code: "), std::string::npos);
  EXPECT_NE(v.error.find("\nReason: "), std::string::npos);
  EXPECT_NE(v.error.find("sku"), std::string::npos) << v.error;

  // Without a list the collection loaded before is used, and the text is shorter.
  v = Check(dom, &SchemaValidator::ValidateXML, kData + "order-missing-line.xml");
  EXPECT_FALSE(v.valid);
  EXPECT_EQ(v.error.rfind("At line ", 0), 0u) << v.error;
  EXPECT_EQ(v.error.find("Error code"), std::string::npos);
  EXPECT_EQ(v.error.back(), '\n');
  EXPECT_TRUE(Check(dom, &SchemaValidator::ValidateXML, kData + "order-valid.xml").valid);

  // Text documents are validated too.
  EXPECT_TRUE(Check(dom, &SchemaValidator::ValidateXML2,
                    "<order xmlns='urn:corvane:order' id='1'><customer>x</customer><line>"
                    "<sku>AA-0000</sku><quantity>1</quantity><price>0</price></line></order>")
                  .valid);
  // ValidateXML2 takes document text as well as file names, and reports its errors in the "Error
  // at Line" form.
  v = Check(dom, &SchemaValidator::ValidateXML2, "<order xmlns='urn:corvane:order'/>");
  EXPECT_FALSE(v.valid);
  EXPECT_NE(v.error.find("Error at Line 1, position"), std::string::npos) << v.error;
}

TEST(SchemaValidatorTest, ListEntriesNameTheirNamespaceOrTakeItFromTheList) {
  // An entry written "path=namespace" names its own namespace, which wins over "urn:ignored" from
  // the namespace list; only the named one counts as loaded.
  const std::string entry = kData + "order.xsd=urn:corvane:order";
  SchemaValidator a(200, false);
  EXPECT_TRUE(Check(a, &SchemaValidator::ValidateXML2, kData + "order-valid.xml", {entry.c_str()},
                    {"urn:ignored"})
                  .valid);
  EXPECT_TRUE(a.IsLoaded("urn:corvane:order"));
  EXPECT_FALSE(a.IsLoaded("urn:ignored"));
  EXPECT_FALSE(a.IsLoaded(nullptr));

  SchemaValidator b(200, false);
  const std::string order = kData + "order.xsd";
  const std::string memo = kData + "memo.xsd";
  BSTR error = nullptr;
  const char* schemas[] = {order.c_str(), memo.c_str(), nullptr};
  // The lists are read in parallel: order.xsd under its namespace, memo.xsd under the empty
  // namespace.
  const char* namespaces[] = {"urn:corvane:order", "", nullptr};
  EXPECT_EQ(b.LoadSchemaCollection(schemas, namespaces, &error), S_OK);
  EXPECT_EQ(error, nullptr);
  // One collection validates documents of every namespace it holds.
  EXPECT_TRUE(Check(b, &SchemaValidator::ValidateXML, kData + "order-valid.xml").valid);
  EXPECT_TRUE(Check(b, &SchemaValidator::ValidateXML, kData + "memo-valid.xml").valid);
  EXPECT_FALSE(Check(b, &SchemaValidator::ValidateXML, kData + "memo-invalid.xml").valid);

  // A list with no entries fails just as a missing list does.
  const char* empty[] = {nullptr};
  EXPECT_EQ(b.LoadSchemaCollection(empty, nullptr, &error), E_FAIL);
  EXPECT_EQ(b.LoadSchemaCollection(nullptr, nullptr, &error), E_FAIL);
}

TEST(SchemaValidatorTest, BadSchemasFailWithTheirReason) {
  SchemaValidator v(200, false);
  BSTR error = nullptr;
  // A schema using an undefined type is refused; the text names its namespace and the missing
  // type, and nothing is kept.
  EXPECT_EQ(v.AddSchema((kData + "broken.xsd").c_str(), nullptr, &error), E_FAIL);
  std::string text = corvane::platform::Utf8FromBstr(error);
  SysFreeString(error);
  EXPECT_NE(text.find("urn:corvane:broken"), std::string::npos) << text;
  EXPECT_NE(text.find("noSuchType"), std::string::npos) << text;
  EXPECT_FALSE(v.IsLoaded("urn:corvane:broken"));

  error = nullptr;
  EXPECT_EQ(v.AddSchema((kData + "none.xsd").c_str(), nullptr, &error), E_FAIL);
  text = corvane::platform::Utf8FromBstr(error);
  SysFreeString(error);
  EXPECT_EQ(text.rfind("Error parsing schema file ", 0), 0u) << text;
  EXPECT_NE(text.find("No such file"), std::string::npos) << text;

  error = nullptr;
  // Text that is not a whole document is read as a schema and fails with its position.
  EXPECT_EQ(v.AddSchema("<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>", nullptr, &error),
            E_FAIL);
  text = corvane::platform::Utf8FromBstr(error);
  SysFreeString(error);
  EXPECT_NE(text.find("At line 1 position"), std::string::npos) << text;

  // A list stops at its first failure and keeps that text.
  const std::string broken = kData + "broken.xsd";
  const Verdict verdict =
      Check(v, &SchemaValidator::ValidateXML, kData + "order-valid.xml", {broken.c_str()});
  EXPECT_FALSE(verdict.valid);
  EXPECT_NE(verdict.error.find("noSuchType"), std::string::npos) << verdict.error;
}

TEST(SchemaValidatorTest, SharedCollectionSkipsNamespacesItHolds) {
  // Cleared first so no shared collection is left from an earlier test; InitializeCache then
  // succeeds once and reports false on a second call.
  SchemaValidator::UninitializeCache();
  EXPECT_TRUE(SchemaValidator::InitializeCache());
  EXPECT_FALSE(SchemaValidator::InitializeCache());
  // Default-built validators use the shared collection, so memo.xsd added through first is already
  // loaded for second.
  SchemaValidator first;
  EXPECT_EQ(first.AddSchema((kData + "memo.xsd").c_str(), nullptr, nullptr), S_OK);
  SchemaValidator second;
  EXPECT_TRUE(second.IsLoaded(""));
  // Held already: nothing is loaded, so even a broken schema under that namespace passes.
  EXPECT_EQ(second.AddSchema((kData + "broken.xsd").c_str(), "", nullptr), S_OK);
  EXPECT_TRUE(Check(second, &SchemaValidator::ValidateXML2, kData + "memo-valid.xml").valid);
  const char* none[] = {nullptr};
  BSTR error = nullptr;
  // The free functions use the shared collection too; an empty list means "use what is loaded".
  EXPECT_TRUE(ValidateXML((kData + "memo-valid.xml").c_str(), none, nullptr, &error));
  EXPECT_FALSE(ValidateXML2((kData + "memo-invalid.xml").c_str(), none, nullptr, &error));
  EXPECT_NE(error, nullptr);
  SysFreeString(error);
  // After clearing, a new validator no longer sees memo.xsd; the final clear leaves no shared
  // state for later tests.
  SchemaValidator::UninitializeCache();
  SchemaValidator fresh;
  EXPECT_FALSE(fresh.IsLoaded(""));
  SchemaValidator::UninitializeCache();
}

// The shared collection is cleared, then filled through one validator. Four threads each build ten
// validators over it and alternate documents and ways: (i + t) % 2 == 0 picks the valid order and
// i % 3 == 0 the DOM way, so t = 0, i = 0 runs a valid order through ValidateXML. Any verdict that
// does not match is counted.
TEST(SchemaValidatorTest, SharedCollectionServesSeveralThreadsAtOnce) {
  SchemaValidator::UninitializeCache();
  SchemaValidator loader;
  const std::string order = kData + "order.xsd";
  ASSERT_EQ(loader.AddSchema(order.c_str(), nullptr, nullptr), S_OK);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&wrong, t] {
      for (int i = 0; i < 10; ++i) {
        SchemaValidator validator;
        const bool good = (i + t) % 2 == 0;
        const std::string doc = kData + (good ? "order-valid.xml" : "order-bad-sku.xml");
        BSTR error = nullptr;
        const bool valid = (i % 3 == 0) ? validator.ValidateXML(doc.c_str(), nullptr, nullptr, &error)
                                        : validator.ValidateXML2(doc.c_str(), nullptr, nullptr, &error);
        SysFreeString(error);
        if (valid != good) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  SchemaValidator::UninitializeCache();
}

TEST(SchemaValidatorTest, StreamingStopsAfterTheErrorLimit) {
  // Every line holds a bad article number: one error each.
  std::string bad = "<order xmlns='urn:corvane:order' id='1'><customer>x</customer>\n";
  for (int i = 0; i < 20; ++i)
    bad += "<line><sku>bad</sku><quantity>1</quantity><price>1</price></line>\n";
  bad += "</order>";
  const std::string order = kData + "order.xsd";
  SchemaValidator all(200, false);
  // With a limit of 200 all 20 bad lines are reported, one "Error at Line" each.
  Verdict verdict = Check(all, &SchemaValidator::ValidateXML2, bad, {order.c_str()});
  const auto count = [](const std::string& text) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find("Error at Line", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_EQ(count(verdict.error), 20u) << verdict.error;

  // With a limit of 3 the text holds four positions, then the abort line, and nothing more.
  SchemaValidator limited(3, false);
  verdict = Check(limited, &SchemaValidator::ValidateXML2, bad, {order.c_str()});
  EXPECT_FALSE(verdict.valid);
  EXPECT_EQ(count(verdict.error), 4u) << verdict.error;
  const std::string last = "The file contains too many errors, parsing aborted.\n";
  ASSERT_GE(verdict.error.size(), last.size());
  EXPECT_EQ(verdict.error.substr(verdict.error.size() - last.size()), last);
}

TEST(SchemaValidatorTest, DotNetValidatorsAreNotRegistered) {
  SchemaValidator v(200, false);
  // Both DotNet ways fail with the same fixed text.
  for (Method method : {&SchemaValidator::DotNetValidateXML, &SchemaValidator::DotNetValidateXML2}) {
    const Verdict verdict = Check(v, method, kData + "memo-valid.xml");
    EXPECT_FALSE(verdict.valid);
    EXPECT_EQ(verdict.error, "Error creating DOTNET validator object.Invalid class string");
  }
}

TEST(SchemaValidatorTest, DocumentEntitiesAreNeverRead) {
  const std::string secret = ::testing::TempDir() + "schema-secret.txt";
  std::ofstream(secret) << "TOPSECRET";
  // The entity points at a local file; neither way may copy the file's text into its error.
  const std::string doc = "<!DOCTYPE memo [<!ENTITY s SYSTEM 'file://" + secret +
                          "'>]><memo><to>&s;</to><body>b</body></memo>";
  const std::string memo = kData + "memo.xsd";
  for (Method method : {&SchemaValidator::ValidateXML, &SchemaValidator::ValidateXML2}) {
    SchemaValidator v(200, false);
    const Verdict verdict = Check(v, method, doc, {memo.c_str()});
    EXPECT_EQ(verdict.error.find("TOPSECRET"), std::string::npos) << verdict.error;
  }
  std::filesystem::remove(secret);
}

TEST(SchemaValidatorTest, SchemasAndDocumentsOverHttpResolveImportsBesideTheSchema) {
  ::setenv("SSL_CERT_FILE", tlstest::TestCertificates::Get().Cert("ca").c_str(), 1);
  peertest::Nginx nginx("    location / { }\n");
  ASSERT_TRUE(nginx.Ready());
  // The three schema files are served together under /xsd; order.xsd refers to the other two,
  // which must be fetched from beside it.
  std::filesystem::create_directories(nginx.Root() + "/xsd");
  for (const char* name : {"order.xsd", "order-lines.xsd", "common.xsd"})
    std::filesystem::copy_file(kData + name, nginx.Root() + "/xsd/" + name);
  std::filesystem::copy_file(kData + "order-valid.xml", nginx.Root() + "/order.xml");
  const std::string base = "https://localhost:" + std::to_string(nginx.TlsPort());
  const std::string schema = base + "/xsd/order.xsd";
  SchemaValidator v(200, false);
  // Schema and document both come over HTTPS; the access log must show every schema file and the
  // document fetched.
  const Verdict verdict = Check(v, &SchemaValidator::ValidateXML, base + "/order.xml", {schema.c_str()});
  EXPECT_TRUE(verdict.valid) << verdict.error;
  const std::string log = nginx.AccessLog();
  for (const char* path : {"/xsd/order.xsd", "/xsd/order-lines.xsd", "/xsd/common.xsd", "/order.xml"})
    EXPECT_NE(log.find(std::string("GET ") + path), std::string::npos) << path << "\n" << log;
}

}  // namespace
