// Tests of DotNetTransport: the missing component, and a plug-in component loaded from
// CORVANE_WEBTRANSPORT.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/ComClasses.h"
#include "platform/ComPlugins.h"
#include "transport/DotNetTransport.h"
#include "transport/TransportTestSupport.h"
#include "wirelane/sockets/SocketTestSupport.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using transporttest::Made;

// Makes the plug-in library available (or not) to the next kind-7 transport.
void UsePlugin(const char* path) {
  // Dropping the class registered under the ProgID keeps a class loaded in an earlier case from
  // being found. The next transport then goes by the variable set here.
  corvane::platform::UnregisterComClass(corvane::platform::kWebTransportProgId);
  if (path != nullptr) {
    ::setenv("CORVANE_WEBTRANSPORT", path, 1);
  } else {
    ::unsetenv("CORVANE_WEBTRANSPORT");
  }
}

// The cases are: the variable unset, a library path that does not exist, and a library that loads
// but lacks the entry point.
TEST(DotNetTransportTest, WithoutComponentLogsOnceAndAnswersDefaults) {
  struct Case {
    const char* variable;
    const char* reason;
  } cases[] = {
      {nullptr, "CORVANE_WEBTRANSPORT names no library"},
      {"/nonexistent/libweb.so", "/nonexistent/libweb.so"},
      {"libc.so.6", "has no CorvaneCreateWebTransport"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable != nullptr ? c.variable : "(unset)");
    UsePlugin(c.variable);
    sockettest::LogCapture log;
    {
      Made made(7, "user", "password");
      ASSERT_NE(nullptr, made.transport);
      auto* transport = dynamic_cast<DotNetTransport*>(made.transport);
      ASSERT_NE(nullptr, transport);
      EXPECT_FALSE(transport->HasComponent());
      unsigned long length = 5;
      // Without a component the reply is an empty string, not null. The length given in (5) comes
      // back unchanged.
      const char* reply = made->Send("http://127.0.0.1:9/", "POST", "<a/>", &length, nullptr);
      ASSERT_NE(nullptr, reply);
      EXPECT_STREQ("", reply);
      EXPECT_EQ(5u, length);
      made->AddHeader("SOAPAction", "x");
      made->SetProxy("proxy", 3128, "u", "p");
      made->SetProperty("a", "b");
      // Each call on a transport with no component must be harmless. Getters answer null, and
      // AddAttachment answers false.
      made->Clear();
      EXPECT_EQ(nullptr, made->GetHeader("a"));
      EXPECT_EQ(nullptr, made->GetProperty("a"));
      EXPECT_FALSE(made->AddAttachment("a", "b", "c", "d"));
      unsigned long size = 1;
      EXPECT_EQ(nullptr, made->GetAttachment(0, size));
    }
    // The log is read after the transport is destroyed, so anything logged on destruction is
    // counted too.
    const std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr("Unable to create Ambryx.WebTransport object, "));
    EXPECT_THAT(text, HasSubstr(c.reason));
    // Once, at construction: the operations above log nothing more.
    EXPECT_EQ(text.find("Unable to create"), text.rfind("Unable to create"));
  }
}

class DotNetPluginTest : public testing::Test {
 protected:
  void SetUp() override { UsePlugin(TEST_WEBTRANSPORT); }
  // Unsetting the variable in TearDown leaves later tests with no library again.
  void TearDown() override { UsePlugin(nullptr); }
};

TEST_F(DotNetPluginTest, OperationsReachTheComponent) {
  Made made(7, "user", "password");
  auto* transport = dynamic_cast<DotNetTransport*>(made.transport);
  ASSERT_NE(nullptr, transport);
  ASSERT_TRUE(transport->HasComponent());

  made->AddHeader("soapaction", "urn:x");
  made->AddHeader("X-Quoted", "\"kept\"");
  made->AddHeader("certfile", "/tmp/client.pem");
  // "certfile" is kept as the certificate file instead of being sent, which the checks below
  // confirm.
  EXPECT_EQ("/tmp/client.pem", transport->CertificateFile());
  const std::string body = "<envelope>\xC3\xA9</envelope>";
  unsigned long length = body.size();
  const char* reply = made->Send("http://127.0.0.1/soap", "POST", body.c_str(), &length, nullptr);
  ASSERT_NE(nullptr, reply);
  EXPECT_EQ(body.size(), length);  // left as the caller gave it
  // The reply is the test component's echo: method, URL, body length and body in brackets, then
  // the headers one per line. "soapaction" arrives as "SOAPAction" with its value quoted, and an
  // already quoted value is not quoted again.
  EXPECT_THAT(reply, HasSubstr("POST http://127.0.0.1/soap " + std::to_string(body.size()) +
                               " [<envelope>\xC3\xA9</envelope>]"));
  EXPECT_THAT(reply, HasSubstr("\nSOAPAction: \"urn:x\""));
  EXPECT_THAT(reply, HasSubstr("\nX-Quoted: \"kept\""));
  // With no content type set, a UTF-8 text/xml one is added.
  EXPECT_THAT(reply, HasSubstr("\nContent-Type: text/xml; charset=\"utf-8\""));
  EXPECT_THAT(reply, Not(HasSubstr("certfile")));

  // A content type the component already has is kept.
  made->SetProperty("Content-Type", "application/soap+xml");
  made->Clear();
  reply = made->Send("", "GET", nullptr, &length, nullptr);
  ASSERT_NE(nullptr, reply);
  // An empty URL leaves two spaces, and a null body counts as length 0.
  EXPECT_STREQ("GET  0 []", reply);

  // The property set before Clear is still there, so Clear does not drop properties.
  EXPECT_STREQ("application/soap+xml", made->GetProperty("Content-Type"));
  EXPECT_EQ(nullptr, made->GetProperty("missing"));
  made->AddHeader("X-Back", "value");
  EXPECT_STREQ("value", made->GetHeader("X-Back"));
  EXPECT_EQ(nullptr, made->GetHeader("X-None"));
  made->SetProxy("proxy.local", -1, "pu", nullptr);
  // The port -1 reaches the component as 65535, the 16-bit wraparound of -1. The null password
  // shows as <null>.
  EXPECT_STREQ("proxy.local:65535 pu <null>", made->GetProperty("proxy"));
  EXPECT_TRUE(made->AddAttachment("file", "id", "type", "dime"));
  EXPECT_STREQ("file,id,type,dime", made->GetProperty("attachment"));
  // An empty file name is refused.
  EXPECT_FALSE(made->AddAttachment("", "id", "type", "dime"));
}

TEST_F(DotNetPluginTest, HeadersWithLineBreaksNeverReachTheComponent) {
  Made made(7);
  sockettest::LogCapture log;
  made->AddHeader("X-Split", "a\r\nInjected: yes");
  made->AddHeader("X-Bad\n", "b");
  // The component's own log records no header beginning "X-". Both the line break in a value and
  // the one in a name are stopped before the component.
  EXPECT_THAT(made->GetProperty("log"), Not(HasSubstr("header X-")));
  EXPECT_THAT(log.Text(), HasSubstr("header X-Split refused"));
}

// A failing component call is logged and answers what a missing component
// would, instead of raising out of the transport.
TEST_F(DotNetPluginTest, ComponentFailuresAreCaughtAndLogged) {
  Made made(7);
  sockettest::LogCapture log;
  unsigned long length = 4;
  // Calls naming "fail" make the test component fail. Send then answers null with length 0, as a
  // missing component would.
  EXPECT_EQ(nullptr, made->Send("http://fail.example/", "POST", "body", &length, nullptr));
  EXPECT_EQ(0u, length);
  EXPECT_THAT(log.Text(), HasSubstr("Exception while sending request to http://fail.example/"));
  EXPECT_EQ(nullptr, made->GetHeader("fail"));
  EXPECT_EQ(nullptr, made->GetProperty("fail"));
  EXPECT_FALSE(made->AddAttachment("fail", "b", "c", "d"));
  made->AddHeader("fail", "x");
  made->SetProperty("fail", "x");
  // Header and property failures log one shared message carrying the failure code.
  EXPECT_THAT(log.Text(), HasSubstr("the web transport component failed: 80004005"));
}

}  // namespace
