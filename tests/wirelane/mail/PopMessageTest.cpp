// Tests of PopMessage: reply lines into texts and maps, dot-stuffing, status lines and body
// decoding.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "wirelane/mail/Pop3Input.h"
#include "wirelane/mail/PopMessage.h"

namespace {

// Feeds a RETR reply (status line, message lines, ".") as the client does:
// the header ends at the first empty line.
std::unique_ptr<PopMessage> Retrieved(const std::vector<std::string>& lines, int step = 9) {
  // Each test reads a single message, so the message id passed here is always 1; only the lines
  // fed afterwards vary.
  auto message = std::make_unique<PopMessage>(1);
  bool in_header = true;
  for (const std::string& text : lines) {
    const std::string line = text + "\r\n";
    // The blank separator arrives as "\r\n", so its first byte is '\r'; in_header turns false on
    // that very line, so the separator and every later line are parsed as body.
    if (in_header && line[0] == '\r') in_header = false;
    // Every RETR reply here uses the default step 9; the listing test passes 8 and 11 instead.
    message->Parse(line.c_str(), step, in_header);
  }
  return message;
}

// A null result becomes the text "(null)" so EXPECT_EQ can compare it as a std::string and print
// it on failure.
std::string Text(const char* text) { return text != nullptr ? text : "(null)"; }

TEST(PopMessageTest, HeaderFieldsAndBodyPairsGoToTheirMaps) {
  auto message = Retrieved({"+OK 120 octets", "Subject: Order 12", "From:  a@example.org", "",
                            "OrderId=4711", "a = b", "three plain words", "Note: paid", "."});
  // The size is the number in the "+OK 120 octets" status line.
  EXPECT_EQ(message->GetSize(), 120);
  EXPECT_EQ(Text(message->GetHeader("subject")), "Order 12");
  EXPECT_EQ(Text(message->GetHeader("From")), "a@example.org");
  EXPECT_EQ(Text(message->GetValue("OrderId")), "4711");
  EXPECT_EQ(Text(message->GetValue("a")), "b");
  EXPECT_EQ(Text(message->GetValue("Note")), "paid");
  // Header and body maps are separate: a body key is not found as a header.
  EXPECT_EQ(message->GetHeader("OrderId"), nullptr);
  ASSERT_NE(message->GetMsgBody(false), nullptr);
  // Three of the four body lines are pairs, split at "=" or ":" with spaces around "=" dropped;
  // "three plain words" adds no item.
  EXPECT_EQ(message->GetMsgBody(false)->GetItemCount(), 3u);
  // The content joins every fed line, the status line and the final "." included, with CR LF
  // removed; the body below keeps only the lines after the blank one.
  EXPECT_EQ(Text(message->GetContent()),
            "+OK 120 octetsSubject: Order 12From:  a@example.orgOrderId=4711a = bthree plain "
            "wordsNote: paid.");
  EXPECT_EQ(Text(message->GetBody()), "OrderId=4711a = bthree plain wordsNote: paid");
  // The text keeps CR LF and the blank separator but drops the status line and the terminating
  // dot.
  EXPECT_EQ(std::string(message->GetText(), message->GetTextLength()),
            "Subject: Order 12\r\nFrom:  a@example.org\r\n\r\nOrderId=4711\r\na = b\r\nthree plain "
            "words\r\nNote: paid\r\n");
  // The body offset points past the blank line, at the first body line.
  EXPECT_EQ(std::string(message->GetText() + message->GetTextBodyOffset()).substr(0, 12),
            "OrderId=4711");
}

TEST(PopMessageTest, StatusRulesApplyOnlyToTheStatusLine) {
  // Body lines that start like replies are ordinary lines and wipe nothing.
  auto message =
      Retrieved({"+OK", "Subject: s", "", "key=1", "-ERR not a reply", "+OK neither", "."});
  EXPECT_EQ(Text(message->GetValue("key")), "1");
  EXPECT_NE(std::string(Text(message->GetBody())).find("-ERR not a reply+OK neither"),
            std::string::npos);

  // A "-ERR" status line empties the message: the pair added beforehand is gone and no content is
  // kept.
  PopMessage failed(2);
  failed.Add("x", "1");
  failed.Parse("-ERR no such message\r\n", 9, true);
  EXPECT_EQ(failed.GetContent(), nullptr);
  EXPECT_EQ(failed.GetValue("x"), nullptr);
}

TEST(PopMessageTest, DotStuffedLinesLoseOneDotAndStay) {
  auto message = Retrieved({"+OK", "Subject: dots", "", "..hidden line", "...", "..", "tail", "."});
  // Each stuffed line loses exactly one leading dot, so "..." becomes ".." and ".." becomes ".";
  // only the lone "." ends the message and is left out of the body.
  EXPECT_EQ(Text(message->GetBody()), ".hidden line...tail");
  EXPECT_EQ(std::string(message->GetText() + message->GetTextBodyOffset()),
            ".hidden line\r\n..\r\n.\r\ntail\r\n");
  // The content holds the unstuffed lines plus the terminating dot.
  EXPECT_EQ(Text(message->GetContent()), "+OKSubject: dots.hidden line...tail.");
}

TEST(PopMessageTest, ListingLinesSetIdsSizesAndUniqueIds) {
  PopMessage listed(-1);
  // With step 8 the listing line "1 1200" gives the message id 1 and the size 1200.
  listed.Parse("+OK 2 messages\r\n", 8, true);
  listed.Parse("1 1200\r\n", 8, true);
  EXPECT_EQ(listed.GetMessageId(), 1);
  EXPECT_EQ(listed.GetSize(), 1200);
  EXPECT_EQ(Text(listed.GetContent()), "+OK 2 messages1 1200");

  PopMessage unique(-1);
  unique.Parse("+OK\r\n", 11, true);
  // With step 11 the second field is taken as the unique id, which GetUIDL and GetStringId both
  // return; the final "." changes neither.
  unique.Parse("3 000000016b1df0af\r\n", 11, true);
  unique.Parse(".\r\n", 11, true);
  EXPECT_EQ(unique.GetMessageId(), 3);
  EXPECT_EQ(Text(unique.GetUIDL()), "000000016b1df0af");
  EXPECT_EQ(Text(unique.GetStringId()), "000000016b1df0af");

  PopMessage single(-1);
  // When no status line is expected, a line holding only a number leaves the id at -1 and sets no
  // unique id.
  single.ExpectStatus(false);
  single.Parse("7\r\n", 11, true);
  EXPECT_EQ(single.GetMessageId(), -1);
  EXPECT_EQ(single.GetUIDL(), nullptr);
}

TEST(PopMessageTest, QuotedPrintableKeepsLineEndsAndJoinsSoftBreaks) {
  struct Case {
    std::vector<std::string> body;
    std::string decoded;
  };
  // "=C3=A9" gives two bytes and "=3D" an equals sign; a final "=" joins its line to the next,
  // ignoring any spaces after it; lower-case hex decodes, while "=ZZ" loses its "=" and keeps
  // "ZZ"; every remaining line end, the last one included, becomes CR LF.
  const std::vector<Case> cases = {
      {{"caf=C3=A9 =3D ok"}, "caf\xC3\xA9 = ok\r\n"},
      {{"soft=", "AB next"}, "softAB next\r\n"},  // not the byte 0xAB
      {{"line one", "line two"}, "line one\r\nline two\r\n"},
      {{"padded=  ", "rest"}, "paddedrest\r\n"},
      {{"lower =e9 and bad =ZZ"}, "lower \xE9 and bad ZZ\r\n"},
  };
  for (const Case& c : cases) {
    // The mixed-case value "Quoted-Printable" still selects this decoding.
    std::vector<std::string> lines = {"+OK", "Content-Transfer-Encoding: Quoted-Printable", ""};
    lines.insert(lines.end(), c.body.begin(), c.body.end());
    lines.push_back(".");
    auto message = Retrieved(lines);
    message->ContentDecoding();
    // The length is passed explicitly because decoded bytes may contain NUL; the first body line
    // labels a failing case.
    EXPECT_EQ(std::string(message->GetBody(), message->GetBodyLength()), c.decoded) << c.body[0];
  }
}

TEST(PopMessageTest, Base64BodiesAreDecodedAndInvalidOnesKept) {
  auto message = Retrieved({"+OK", "Content-Transfer-Encoding: base64", "", "AAEC/w==", "."});
  message->ContentDecoding();
  // "AAEC/w==" decodes to 00 01 02 FF, four bytes, one of them NUL.
  ASSERT_EQ(message->GetBodyLength(), 4);
  EXPECT_EQ(std::string(message->GetBody(), 4), std::string("\x00\x01\x02\xff", 4));

  auto broken = Retrieved({"+OK", "Content-Transfer-Encoding: base64", "", "not*base64!", "."});
  broken->ContentDecoding();
  // Text that is not valid base64 stays as it was received.
  EXPECT_EQ(Text(broken->GetBody()), "not*base64!");

  auto plain = Retrieved({"+OK", "Content-Transfer-Encoding: 7bit", "", "as=it is", "."});
  plain->ContentDecoding();
  // Any other encoding, here 7bit, leaves "=" sequences alone.
  EXPECT_EQ(Text(plain->GetBody()), "as=it is");
}

TEST(PopMessageTest, DetachedMapsBelongToTheCallerAndFeedPop3Input) {
  auto message = Retrieved({"+OK", "Subject: s", "", "OrderId=4711", "."});
  // Passing true hands the body map over: afterwards the message has none, and the Pop3Input holds
  // it.
  Pop3Input input(message->GetMsgBody(true));
  EXPECT_EQ(message->GetMsgBody(false), nullptr);
  // GetHeader finds "OrderId" from lower-case "orderid"; Receive with a null argument returns 0.
  EXPECT_EQ(Text(input.GetHeader("orderid")), "4711");
  EXPECT_EQ(Text(input.Get("OrderId")), "4711");
  EXPECT_EQ(input.GetHeader("missing"), nullptr);
  EXPECT_EQ(input.Receive(nullptr), 0);

  // The detached header map is now owned by this unique_ptr, and the message no longer finds any
  // header.
  std::unique_ptr<KVMapImp<StringMap>> header(message->GetMsgHeader(true));
  ASSERT_NE(header, nullptr);
  EXPECT_STREQ(header->Get("Subject"), "s");
  EXPECT_EQ(message->GetHeader("Subject"), nullptr);
}

TEST(PopMessageTest, FormAndParameterTextFillTheBodyMap) {
  PopMessage message(1);
  message.URLDecode("a=1&b=two+words", true);
  // Pairs split at ";" and keys at ":", with surrounding spaces dropped; "y" has an empty value
  // and is not stored.
  message.ParseParam("x: 5; y: ; z: 7", ":", ";");
  // In form text a "+" decodes to a space.
  EXPECT_EQ(Text(message.GetValue("b")), "two words");
  EXPECT_EQ(Text(message.GetValue("x")), "5");
  EXPECT_EQ(message.GetValue("y"), nullptr);
  EXPECT_EQ(Text(message.GetValue("z")), "7");
}

}  // namespace
