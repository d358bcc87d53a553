// Tests of "corvane send --kind 1|6|7" run as a user runs it, against nginx on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tools/CorvaneProgram.h"
#include "transport/ComTransportTestSupport.h"
#include "wirelane/http/HttpPeerServers.h"

namespace {

using corvanetest::Outcome;
using corvanetest::RunCorvane;
using testing::HasSubstr;

class CorvaneComSendTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nginx_.Ready());
    // Gives one user and password, alice and secret, the same pair the credentials test passes
    // with -u.
    std::ofstream(nginx_.Dir() + "/htpasswd") << "alice:{PLAIN}secret\n";
    std::filesystem::create_directories(nginx_.Root() + "/basic");
    std::ofstream(nginx_.Root() + "/basic/ok.txt") << "inside\n";
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(nginx_.PlainPort()) + path;
  }

  peertest::Nginx nginx_{comtest::CarrierLocations()};
};

TEST_F(CorvaneComSendTest, SoapPostThroughTheComCarriers) {
  struct Case {
    const char* kind;
    const char* type;  // the content type the carrier sends by itself
  } cases[] = {{"6", "type=text/plain; charset=UTF-8"}, {"1", "type=text/xml; charset=utf-8"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // The body comes from RunCorvane's second argument through "@-". The header is given unquoted,
    // but the echoed action is expected in quotes, followed by the carrier's own content type.
    const Outcome posted = RunCorvane(
        {"send", "--kind", c.kind, "-H", "SOAPAction: urn:order", "-d", "@-", Url("/echo")},
        "<Envelope/>");
    EXPECT_EQ(0, posted.status) << posted.err;
    EXPECT_THAT(posted.out, HasSubstr("method=POST action=\"urn:order\" " + std::string(c.type)));
  }
  // A fault reply from /fault still exits with 0, and its text appears on standard output.
  const Outcome fault = RunCorvane({"send", "--kind", "1", "-d", "<e/>", Url("/fault")});
  EXPECT_EQ(0, fault.status) << fault.err;
  EXPECT_THAT(fault.out, HasSubstr("no such action"));
}

TEST_F(CorvaneComSendTest, ServerCredentialsForTheWinHttpObject) {
  const Outcome fetched =
      RunCorvane({"send", "--kind", "6", "-u", "alice:secret", Url("/basic/ok.txt")});
  EXPECT_EQ(0, fetched.status) << fetched.err;
  EXPECT_EQ("inside\n", fetched.out);
  // A request that cannot complete exits with 1 and an error prefixed "corvane send: ".
  const Outcome failed = RunCorvane({"send", "--kind", "6", "http://127.0.0.1:9/"});
  EXPECT_EQ(1, failed.status);
  EXPECT_THAT(failed.err, HasSubstr("corvane send: "));
}

TEST_F(CorvaneComSendTest, WebTransportNeedsItsPlugin) {
  {
    // The variable is unset only inside this block, and without it kind 7 fails with status 1.
    comtest::ScopedEnv none("CORVANE_WEBTRANSPORT", nullptr);
    const Outcome missing = RunCorvane({"send", "--kind", "7", "-d", "<e/>", Url("/echo")});
    EXPECT_EQ(1, missing.status);
    EXPECT_THAT(missing.err, HasSubstr("transport kind 7 is not available"));
  }
  comtest::ScopedEnv plugin("CORVANE_WEBTRANSPORT", TEST_WEBTRANSPORT);
  const Outcome sent =
      RunCorvane({"send", "--kind", "7", "-H", "SOAPAction: urn:w", "-d", "<e/>", Url("/echo")});
  EXPECT_EQ(0, sent.status) << sent.err;
  // The plugin's output shows the method, the URL, the body length 4 of "<e/>" and the body, and
  // the SOAPAction value comes back quoted.
  EXPECT_THAT(sent.out, HasSubstr("POST " + Url("/echo") + " 4 [<e/>]"));
  EXPECT_THAT(sent.out, HasSubstr("SOAPAction: \"urn:w\""));
}

}  // namespace
