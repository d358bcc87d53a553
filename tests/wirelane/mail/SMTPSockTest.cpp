// SMTPSock against scripted servers: the dialogue's exact bytes, its failures and hostile peers.
#include "wirelane/mail/SMTPSock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <string>

#include "support/TempFolder.h"
#include "wirelane/mail/MailTestSupport.h"

namespace {

using mailtest::Conversation;
using mailtest::Peer;
using mailtest::ScriptedServer;
using ::testing::HasSubstr;
using ::testing::Not;

// Reaches the protected building steps.
class OpenSMTPSock : public SMTPSock {
 public:
  using SMTPSock::BuildHeader;
  using SMTPSock::BuildRecipients;
  using SMTPSock::ConvertToQuotedPrintable;
  using SMTPSock::SMTPSock;
};

// Returns everything the client sent after the DATA command (6 is the length of "DATA\r\n"), or an
// empty string when DATA never went out.
std::string DataOf(const std::string& wire) {
  const std::size_t start = wire.find("DATA\r\n");
  return start == std::string::npos ? "" : wire.substr(start + 6);
}

// Recipients are split at commas and semicolons, and the "(boss)" comment is kept out of RCPT but
// stays in the Cc header. Lines starting with a dot gain a second dot, and a bare LF or lone CR
// becomes CR LF.
TEST(SMTPSockTest, DialogueAndDataBytesAreExact) {
  ScriptedServer server(Conversation());
  SMTPSock client("me@example.org", server.Address().c_str());
  // The port parsed from the server argument is reported unchanged.
  EXPECT_EQ(client.GetPort(), server.Port());
  client.AddHeader("Content-Type", "text/plain");
  ASSERT_EQ(client.SendMail("Hello", "a@x.test, b@x.test;", "c@x.test (boss)", nullptr,
                            ".first\nsecond\r\n.third\rfourth\n"),
            0);
  const std::string wire = server.Wires().at(0);
  char host[200] = {};
  // HELO must carry this machine's host name.
  gethostname(host, sizeof host);
  const std::string commands = wire.substr(0, wire.find("DATA\r\n") + 6);
  EXPECT_EQ(commands, std::string("HELO ") + host +
                          "\r\nMAIL From:<me@example.org>\r\nRCPT To: <a@x.test>\r\n"
                          "RCPT To: <b@x.test>\r\nRCPT To: <c@x.test>\r\nDATA\r\n");
  const std::string data = DataOf(wire);
  // The Date line must have a weekday, day, month, four-digit year, time and a numeric zone
  // offset.
  EXPECT_TRUE(std::regex_search(
      data, std::regex("^Date: (Sun|Mon|Tue|Wed|Thu|Fri|Sat), \\d\\d [A-Z][a-z]{2} \\d{4} "
                       "\\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\r\n")))
      << data;
  // Header order and every data byte up to QUIT, including ".first" sent as "..first" and
  // "third\rfourth" split into two lines.
  EXPECT_THAT(data, HasSubstr("\r\nFrom: me@example.org\r\nSender: me@example.org\r\n"
                              "Reply-to: me@example.org\r\nSubject: Hello\r\n"
                              "To: a@x.test, b@x.test;\r\nCc: c@x.test (boss)\r\n"
                              "Mime-Version: 1.0\r\nContent-Type: text/plain\r\n"
                              "X-Mailer: <Corvane Private Mail Agent 3.1>\r\n\r\n"
                              "..first\r\nsecond\r\n..third\r\nfourth\r\n.\r\nQUIT\r\n"));
  // Every line end on the wire is CR LF.
  EXPECT_EQ(wire.find("\r\r"), std::string::npos);
  // No LF appears without a CR in front of it.
  EXPECT_EQ(std::regex_search(wire, std::regex("[^\r]\n")), false);
}

TEST(SMTPSockTest, TextWithoutFinalLineEndGetsOne) {
  ScriptedServer server(Conversation());
  SMTPSock client("me@example.org", server.Address().c_str());
  // Text without a final line end gets CR LF before the closing dot line; a null subject is
  // allowed.
  ASSERT_EQ(client.SendMail(nullptr, "a@x.test", nullptr, nullptr, "last line"), 0);
  EXPECT_THAT(server.Wires().at(0), HasSubstr("\r\n\r\nlast line\r\n.\r\nQUIT\r\n"));
}

TEST(SMTPSockTest, RunsOfCarriageReturnsEndOneLine) {
  ScriptedServer server(Conversation());
  SMTPSock client("me@example.org", server.Address().c_str());
  // "\r\r\n" and "\r\r" each end a single line, while "\n\n" gives two line ends, one of them an
  // empty line.
  ASSERT_EQ(client.SendMail(nullptr, "a@x.test", nullptr, nullptr, "one\r\r\ntwo\r\rthree\n\n"), 0);
  EXPECT_THAT(server.Wires().at(0), HasSubstr("\r\n\r\none\r\ntwo\r\nthree\r\n\r\n.\r\nQUIT"));
}

// The greeting comes as three 220 lines, the first two marked with a dash. The client must read
// them all as one reply, or every later reply would answer the wrong command.
TEST(SMTPSockTest, MultiLineGreetingCountsAsOneReply) {
  ScriptedServer server([](Peer& peer) {
    peer.Send("220-first\r\n220-second\r\n220 ready\r\n");
    // Replies to HELO, MAIL, RCPT and DATA, in that order.
    for (const char* reply : {"250 hi\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n"}) {
      peer.Line();
      peer.Send(reply);
    }
    peer.Data();
    peer.Send("250 ok\r\n");
    peer.Line();
    peer.Send("221 bye\r\n");
  });
  SMTPSock client("me@example.org", server.Address().c_str());
  EXPECT_EQ(client.SendMail("s", "a@x.test", nullptr, nullptr, "text"), 0);
}

// The refused verb, the server's reply to it, and a text printed when the check fails.
struct RefusalCase {
  const char* verb;
  const char* reply;
  const char* message;
};

// A refusal at any step before the data makes SendMail return -1, and no QUIT is sent.
TEST(SMTPSockTest, EachRefusedStepFailsWithItsMessage) {
  const RefusalCase cases[] = {
      {"HELO", "501 no\r\n", "SMTP server error"},
      {"MAIL", "550 no\r\n", "doesn't like the sender name"},
      {"RCPT", "550 no\r\n", "doesn't like the name a@x.test"},
      {"DATA", "554 no\r\n", "error accepting message data"},
  };
  for (const RefusalCase& refusal : cases) {
    SCOPED_TRACE(refusal.verb);
    ScriptedServer server(Conversation({{refusal.verb, refusal.reply}}));
    SMTPSock client("me@example.org", server.Address().c_str());
    EXPECT_EQ(client.SendMail("s", "a@x.test", nullptr, nullptr, "text"), -1);
    client.Close();
    const std::string wire = server.Wires().at(0);
    EXPECT_THAT(wire, Not(HasSubstr("QUIT"))) << refusal.message;
  }
}

TEST(SMTPSockTest, RefusedMessageStillSaysQuit) {
  // The message is refused after its closing dot: SendMail still fails, yet the client sends QUIT.
  ScriptedServer server(Conversation({}, "554 spam\r\n"));
  SMTPSock client("me@example.org", server.Address().c_str());
  EXPECT_EQ(client.SendMail("s", "a@x.test", nullptr, nullptr, "text"), -1);
  EXPECT_THAT(server.Wires().at(0), HasSubstr("\r\n.\r\nQUIT\r\n"));
}

// CR LF inside the subject or a header value becomes a space, so the text stays on its own header
// line. A header whose name holds CR LF is left out. A sender with a line break fails before any
// RCPT is sent.
TEST(SMTPSockTest, NewLinesInCallerTextNeverStartLinesOrCommands) {
  ScriptedServer server(Conversation());
  SMTPSock client("me@example.org", server.Address().c_str());
  client.AddHeader("X-Note", "one\r\nBcc: victim@x.test");
  client.AddHeader("Bad\r\nName", "value");
  ASSERT_EQ(client.SendMail("Hi\r\nBcc: spy@x.test", "a@x.test", nullptr, nullptr, "text"), 0);
  const std::string wire = server.Wires().at(0);
  EXPECT_THAT(wire, HasSubstr("Subject: Hi Bcc: spy@x.test\r\n"));
  EXPECT_THAT(wire, HasSubstr("X-Note: one Bcc: victim@x.test\r\n"));
  EXPECT_THAT(wire, Not(HasSubstr("\r\nBcc:")));
  EXPECT_THAT(wire, Not(HasSubstr("Name: value")));

  // A sender with a line break is refused before it reaches the wire.
  ScriptedServer second(Conversation());
  SMTPSock injected("me@example.org\r\nRCPT To: <x@y>", second.Address().c_str());
  EXPECT_EQ(injected.SendMail("s", "a@x.test", nullptr, nullptr, "text"), -1);
  injected.Close();
  EXPECT_THAT(second.Wires().at(0), Not(HasSubstr("RCPT")));
}

TEST(SMTPSockTest, LongHeaderIsFoldedNotCut) {
  ScriptedServer server(Conversation());
  SMTPSock client("me@example.org", server.Address().c_str());
  std::string words;
  // 300 words make 2290 characters in one header, well over 998. The header must be folded, and
  // the last word must still arrive.
  for (int i = 0; i < 300; ++i) words += "word" + std::to_string(i) + " ";
  client.AddHeader("X-Long", words.c_str());
  ASSERT_EQ(client.SendMail("s", "a@x.test", nullptr, nullptr, "text"), 0);
  const std::string wire = server.Wires().at(0);
  EXPECT_THAT(wire, HasSubstr("word299"));
  std::size_t start = 0;
  for (std::size_t end; (end = wire.find("\r\n", start)) != std::string::npos; start = end + 2)
    EXPECT_LE(end - start, 998u);
}

TEST(SMTPSockTest, OverlongCommandFailsItsStep) {
  ScriptedServer server(Conversation());
  SMTPSock client("me@example.org", server.Address().c_str());
  // A 607-character address is too long to send as a command, so SendMail fails and no RCPT
  // reaches the wire.
  const std::string address = std::string(600, 'a') + "@x.test";
  EXPECT_EQ(client.SendMail("s", address.c_str(), nullptr, nullptr, "text"), -1);
  client.Close();
  EXPECT_THAT(server.Wires().at(0), Not(HasSubstr("RCPT")));
}

TEST(SMTPSockTest, UnreadableAttachmentFailsBeforeConnecting) {
  // The 0 and the ADD_FAILURE mean the client must not connect at all.
  ScriptedServer server([](Peer&) { ADD_FAILURE() << "the client connected"; }, 0);
  testsupport::TempFolder outbox("corvane-outbox");
  SMTPSock client("me@example.org", server.Address().c_str(), nullptr, nullptr,
                  outbox.Path().c_str());
  client.AddAttach("/nonexistent/file.bin", nullptr);
  EXPECT_EQ(client.SendMail("s", "a@x.test", nullptr, nullptr, "text"), -1);
  // A message that fails before connecting is not written to the outbox.
  EXPECT_TRUE(std::filesystem::is_empty(outbox.Path()));
}

// The hostile servers send endless continuation lines, a single 1 MB line, or close right after
// 354. In each case SendMail must fail and return within 30 seconds.
TEST(SMTPSockTest, HostileRepliesFailWithinBounds) {
  const std::vector<std::pair<const char*, ScriptedServer::Script>> hostile = {
      {"endless continuation",
       [](Peer& peer) {
         for (int i = 0; i < 1000; ++i) peer.Send("250-more\r\n");
       }},
      {"1 MB reply line", [](Peer& peer) { peer.Send(std::string(1 << 20, 'x') + "\r\n"); }},
      {"close during DATA",
       [](Peer& peer) {
         peer.Send("220 hi\r\n");
         for (const char* reply : {"250 hi\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n"}) {
           peer.Line();
           peer.Send(reply);
         }
       }},
  };
  for (const auto& [name, script] : hostile) {
    SCOPED_TRACE(name);
    ScriptedServer server(script);
    SMTPSock client("me@example.org", server.Address().c_str());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(client.SendMail("s", "a@x.test", nullptr, nullptr, std::string(4096, 'b').c_str()), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    client.Close();
    server.Wires();
  }
}

TEST(SMTPSockTest, ServerArgumentAndSenderDomain) {
  struct Case {
    const char* sender;
    const char* server;
    const char* host;
    int port;
  };
  // Leading spaces and a doubled colon are accepted. An empty port gives 25 and a non-numeric one
  // gives 0. With no server, the host is the sender's domain, taken from inside angle brackets or
  // from the first address of a list.
  const Case cases[] = {
      {nullptr, "mail.test:2525", "mail.test", 2525},
      {nullptr, "  mail.test::2526", "mail.test", 2526},
      {nullptr, "mail.test:", "mail.test", 25},
      {nullptr, "mail.test:abc", "mail.test", 0},
      {"Me <me@corp.test>", nullptr, "corp.test", 25},
      {"me@corp.test, other", nullptr, "corp.test", 25},
  };
  for (const Case& c : cases) {
    SMTPSock client(c.sender, c.server);
    EXPECT_STREQ(client.GetServer(), c.host);
    EXPECT_EQ(client.GetPort(), c.port);
  }
  SMTPSock later;
  // Setting the sender later also sets the server to the sender's domain.
  later.SetSenderAddress("x@later.test");
  EXPECT_STREQ(later.GetServer(), "later.test");
}

TEST(SMTPSockTest, RecipientListDropsCommentsAndQuotes) {
  OpenSMTPSock client;
  // Comments in parentheses and quoted names are dropped, and the fields are joined with commas.
  EXPECT_STREQ(client.BuildRecipients("a@x.test", "b@x.test (Boss)", ""), "a@x.test,b@x.test");
  EXPECT_STREQ(client.BuildRecipients("'Ann' a@x.test", " c@x.test d@x.test", "e@x.test"),
               " a@x.test,c@x.testd@x.test,e@x.test");
  // An empty field still adds its comma; a null field adds nothing.
  EXPECT_STREQ(client.BuildRecipients("", "c@x.test", nullptr), ",c@x.test");
}

// ConvertToQuotedPrintable writes one character's encoded form and updates the line length. CR
// gives nothing and leaves it at 5. LF passes through and resets it to 0. '=', space and the byte
// 0xE9 become three-character escapes (5 + 3 = 8), and a plain letter adds 1.
TEST(SMTPSockTest, QuotedPrintableCharacterForm) {
  OpenSMTPSock client;
  struct Case {
    char in;
    const char* out;
    int length_after;
  };
  const Case cases[] = {{'\r', "", 5}, {'\n', "\n", 0}, {'=', "=3D", 8}, {' ', "=20", 8},
                        {'\xE9', "=E9", 8}, {'a', "a", 6}};
  for (const Case& c : cases) {
    int length = 5;
    char out[8];
    client.ConvertToQuotedPrintable(c.in, &length, out);
    EXPECT_STREQ(out, c.out);
    EXPECT_EQ(length, c.length_after);
  }
  // At length 71, a letter is followed by a soft line break "=\n" and the count starts again at 0.
  int length = 71;
  char out[8];
  client.ConvertToQuotedPrintable('a', &length, out);
  EXPECT_STREQ(out, "a=\n");
  EXPECT_EQ(length, 0);
}

TEST(SMTPSockTest, QuotedPrintableAndBase64Bodies) {
  // The server takes two connections, one per message. Clear drops the headers and the sender, so
  // the sender is set again.
  ScriptedServer server(Conversation(), 2);
  SMTPSock client("me@example.org", server.Address().c_str());
  client.AddHeader("Content-Transfer-Encoding", "quoted-printable");
  ASSERT_EQ(client.SendMail("s", "a@x.test", nullptr, nullptr,
                            ("a=b\tc\n" + std::string(100, 'L') + "\n").c_str()),
            0);
  client.Clear();
  client.SetSenderAddress("me@example.org");
  client.AddHeader("Content-Transfer-Encoding", "Base64");
  ASSERT_EQ(client.SendMail("s", "a@x.test", nullptr, nullptr, std::string(100, 'z').c_str()), 0);
  const auto wires = server.Wires();
  EXPECT_THAT(wires.at(0),
              HasSubstr("a=3Db=09c\r\n" + std::string(72, 'L') + "=\r\n" + std::string(28, 'L')));
  const std::string base64 = std::string(100, 'z');
  EXPECT_THAT(wires.at(1), HasSubstr("\r\n\r\nenp6enp6" ));
  std::size_t start = wires.at(1).find("X-Mailer");
  const std::string body = wires.at(1).substr(wires.at(1).find("\r\n\r\n", start) + 4);
  // 100 bytes give 136 base64 characters, so the first line break comes after 76.
  EXPECT_EQ(body.find("\r\n"), 76u) << body;
}

TEST(SMTPSockTest, DateLineShowsZoneOffset) {
  const char* saved = getenv("TZ");
  const std::string old = saved != nullptr ? saved : "";
  struct Case {
    const char* zone;
    const char* suffix;
  };
  // POSIX TZ strings give the offset west of UTC, so "XST3:30" shows -0330 and "IST-5:30" shows
  // +0530. The old TZ is put back afterwards.
  for (const Case& c : {Case{"XST3:30", " -0330\n"}, Case{"UTC0", " +0000\n"},
                        Case{"IST-5:30", " +0530\n"}}) {
    setenv("TZ", c.zone, 1);
    // tzset makes the time functions read the new TZ before the header is built.
    tzset();
    OpenSMTPSock client("me@x.test");
    std::string header;
    client.BuildHeader("s", "a@x.test", nullptr, header);
    // The first header line is Date, and it must end with the zone's offset.
    EXPECT_THAT(header.substr(0, header.find('\n') + 1), ::testing::EndsWith(c.suffix)) << c.zone;
  }
  if (saved != nullptr)
    setenv("TZ", old.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// AnonymousSender replaces From and adds a Return-Path with the same address, while Sender and
// Reply-to keep the real one. AnonymousReceiver replaces To. Without these entries, From shows the
// name given to the constructor.
TEST(SMTPSockTest, AnonymousEntriesReplaceSenderAndReceiver) {
  OpenSMTPSock client("me@x.test", nullptr, "Me Myself");
  client.AddHeader("AnonymousSender", "ghost@x.test");
  client.AddHeader("AnonymousReceiver", "undisclosed");
  std::string header;
  // An empty Cc gives no Cc line, and with no Content-Type added the default HTML one appears.
  client.BuildHeader(nullptr, "a@x.test", "", header);
  EXPECT_THAT(header, HasSubstr("\nFrom: ghost@x.test\nReturn-Path: <ghost@x.test>\n"
                                "Sender: me@x.test\nReply-to: me@x.test\nTo: undisclosed\n"
                                "Mime-Version: 1.0\nContent-Type: text/html; charset=ISO-8859-1\n"
                                "X-Mailer"));
  // Building the header uses up the anonymous entries.
  EXPECT_EQ(client.GetHeader("AnonymousSender"), nullptr);
  std::string plain;
  OpenSMTPSock named("me@x.test", nullptr, "Me Myself");
  named.BuildHeader(nullptr, "a@x.test", nullptr, plain);
  EXPECT_THAT(plain, HasSubstr("\nFrom: Me Myself\nSender: me@x.test\n"));
}

TEST(SMTPSockTest, ReconnectClosesTheEarlierConnection) {
  // MAIL is refused both times. The second SendMail opens a new connection, and the first one is
  // closed, so both server scripts end and two connections are recorded.
  ScriptedServer server(Conversation({{"MAIL", "451 later\r\n"}}), 2);
  SMTPSock client("me@example.org", server.Address().c_str());
  EXPECT_EQ(client.SendMail("s", "a@x.test", nullptr, nullptr, "text"), -1);
  EXPECT_EQ(client.SendMail("s", "a@x.test", nullptr, nullptr, "text"), -1);
  client.Close();
  // The first connection was closed when the second began; both scripts end.
  EXPECT_EQ(server.Wires().size(), 2u);
}

}  // namespace
