// Tests of the Transport interface: slot order, shared defaults, MakeTransport, DestroyTransport.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sealvault/Debug.h"
#include "transport/CMCTransport.h"
#include "transport/DotNetTransport.h"
#include "transport/HTTPTransport.h"
#include "transport/MAPITransport.h"
#include "transport/MQTransport.h"
#include "transport/MSTransport.h"
#include "transport/SMTPTransport.h"
#include "transport/WinHttpTransport.h"
#include "transport/Transport.h"
#include "transport/TransportTestSupport.h"
#include "wirelane/sockets/SocketStartup.h"
#include "wirelane/sockets/SocketTestSupport.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using transporttest::Made;

// The offset of a virtual function in its table, read from the Itanium ABI
// form of a pointer to member (table offset + 1 for virtual functions).
template <class Member>
std::ptrdiff_t SlotOffset(Member member) {
  // The static_assert pins the two-word member-pointer layout. Only the first word, the table byte
  // offset, is used; the second, the this-adjustment, is ignored. For example, with 8-byte
  // pointers the word for the third entry holds 17 and the function returns 16.
  std::ptrdiff_t representation[2];
  static_assert(sizeof member == sizeof representation);
  std::memcpy(representation, &member, sizeof member);
  return representation[0] - 1;
}

TEST(TransportTest, OperationsKeepTheirSlotOrder) {
  using T = Transport;
  // Lists the twelve operations in their required table order. The overloaded GetAttachment and
  // GetAttachmentProperty each need a static_cast to pick one form.
  const std::ptrdiff_t slots[] = {
      SlotOffset(&T::Send),
      SlotOffset(&T::AddHeader),
      SlotOffset(&T::Clear),
      SlotOffset(&T::SetProxy),
      SlotOffset(&T::GetHeader),
      SlotOffset(&T::SetProperty),
      SlotOffset(&T::GetProperty),
      SlotOffset(&T::AddAttachment),
      SlotOffset(static_cast<unsigned char* (T::*)(int, unsigned long&)>(&T::GetAttachment)),
      SlotOffset(
          static_cast<unsigned char* (T::*)(const char*, unsigned long&)>(&T::GetAttachment)),
      SlotOffset(static_cast<const char* (T::*)(int, const char*)>(&T::GetAttachmentProperty)),
      SlotOffset(
          static_cast<const char* (T::*)(const char*, const char*)>(&T::GetAttachmentProperty)),
  };
  // The destructor comes first (two entries in this ABI), then one entry each.
  EXPECT_EQ(static_cast<std::ptrdiff_t>(2 * sizeof(void*)), slots[0]);
  // Each operation must sit exactly one pointer after the one before. With 8-byte pointers, Send
  // is at 16, AddHeader at 24, and the twelfth at 16 + 11 * 8 = 104. The message counts slots from
  // 1.
  for (size_t i = 1; i < std::size(slots); ++i)
    EXPECT_EQ(slots[i - 1] + static_cast<std::ptrdiff_t>(sizeof(void*)), slots[i])
        << "slot " << i + 1;
}

TEST(TransportTest, FactoryFunctionsAreExportedUnderTheirPlainNames) {
  // Hosts find them by name, so the names must not be decorated.
  EXPECT_EQ(reinterpret_cast<void*>(&MakeTransport), ::dlsym(RTLD_DEFAULT, "MakeTransport"));
  EXPECT_EQ(reinterpret_cast<void*>(&DestroyTransport), ::dlsym(RTLD_DEFAULT, "DestroyTransport"));
}

// A carrier that supplies only what every carrier must.
class OneWayCarrier : public TransportDefaults {
 public:
  const char* Send(const char*, const char*, const char*, unsigned long*, const char*) override {
    return "";
  }
  void AddHeader(const char*, const char*) override {}
  void Clear() override {}
};

// The defaults ignore SetProxy and SetProperty, answer null from every getter, refuse attachments,
// and zero the size output.
TEST(TransportTest, SharedDefaultsDoNothing) {
  OneWayCarrier carrier;
  Transport& transport = carrier;
  transport.SetProxy("proxy", 3128, "u", "p");
  transport.SetProperty("Timeout", "5");
  EXPECT_EQ(nullptr, transport.GetHeader("header|Content-Type"));
  EXPECT_EQ(nullptr, transport.GetProperty("Timeout"));
  EXPECT_FALSE(transport.AddAttachment("a", "b", "c", "d"));
  // size is preset to 99 so the check can see the default write 0.
  unsigned long size = 99;
  EXPECT_EQ(nullptr, transport.GetAttachment(0, size));
  EXPECT_EQ(0u, size);
  size = 99;
  EXPECT_EQ(nullptr, transport.GetAttachment("x", size));
  EXPECT_EQ(0u, size);
  EXPECT_EQ(nullptr, transport.GetAttachmentProperty(0, "id"));
  EXPECT_EQ(nullptr, transport.GetAttachmentProperty("x", "id"));
}

TEST(TransportTest, EachKindBuildsItsCarrier) {
  // Kinds 0, -1, 8, 9 and 42 all give an HTTPTransport, so a kind with no carrier of its own falls
  // back to it. Only kind 8 sets the WinSock property to "1".
  for (const int kind : {0, -1, 8, 9, 42}) {
    SCOPED_TRACE(kind);
    Made made(kind, "user", "password");
    ASSERT_NE(nullptr, made.transport);
    EXPECT_NE(nullptr, dynamic_cast<HTTPTransport*>(made.transport));
    if (kind == 8) {
      EXPECT_STREQ("1", made->GetProperty("WinSock"));
    } else {
      EXPECT_EQ(nullptr, made->GetProperty("WinSock"));
    }
  }
  // The COM-object carriers; user and password reach only the web transport.
  {
    Made soap(1, "user", "password");
    EXPECT_NE(nullptr, dynamic_cast<MSTransport*>(soap.transport));
    Made winhttp(6, "user", "password");
    EXPECT_NE(nullptr, dynamic_cast<WinHttpTransport*>(winhttp.transport));
    Made web(7, "user", "password");
    EXPECT_NE(nullptr, dynamic_cast<DotNetTransport*>(web.transport));
  }
  // The mail carriers and the message queue.
  {
    Made smtp(2, "user", "password");
    EXPECT_NE(nullptr, dynamic_cast<SMTPTransport*>(smtp.transport));
    Made queue(3, "user", "password");
    EXPECT_NE(nullptr, dynamic_cast<MQTransport*>(queue.transport));
    Made cmc(4, "user", "password");
    EXPECT_NE(nullptr, dynamic_cast<CMCTransport*>(cmc.transport));
    Made mapi(5, "user", "password");
    EXPECT_NE(nullptr, dynamic_cast<MAPITransport*>(mapi.transport));
  }
}

TEST(TransportTest, DebugModeIsSetOnlyFromZeroOrBelow) {
  // m_nDebugMode is process-wide, so it is saved here and restored after the loop.
  const int saved = Debug::m_nDebugMode;
  struct Case {
    int before;
    int argument;
    int after;
  } cases[] = {{0, -1, 0}, {0, 0, 0}, {0, 3, 3}, {-2, 3, 3}, {2, 3, 2}, {4, -1, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + " with " + std::to_string(c.argument));
    Debug::SetDebugMode(c.before);
    sockettest::LogCapture log;
    { Made made(0, nullptr, nullptr, c.argument); }
    EXPECT_EQ(c.after, Debug::m_nDebugMode.load());
    const std::string line = "MakeTransport - Setting DebugMode to " + std::to_string(c.argument);
    // The "Setting DebugMode" line must be logged exactly when the mode changed. For 0 with 0
    // there is no line.
    if (c.after != c.before) {
      EXPECT_THAT(log.Text(), HasSubstr(line));
    } else {
      EXPECT_THAT(log.Text(), Not(HasSubstr("Setting DebugMode")));
    }
  }
  Debug::SetDebugMode(saved);
}

// WSACleanup answers -1 once no start-up is left, which shows how many
// start-ups a transport took and gave back.
TEST(TransportTest, EachTransportHoldsOneSocketStartUp) {
  // After this start-up the count is one. DestroyTransport(nullptr) must leave it at one.
  ASSERT_EQ(0, WSAStartup(0x0202, nullptr));  // the test's own
  DestroyTransport(nullptr);                  // must not give one back
  // Kinds 0, 8 and 3 are made, then destroyed in a different order.
  Transport* first = MakeTransport(0, nullptr, nullptr, -1, nullptr);
  Transport* second = MakeTransport(8, nullptr, nullptr, -1, nullptr);
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  Transport* queue = MakeTransport(3, nullptr, nullptr, -1, nullptr);
  ASSERT_NE(nullptr, queue);
  DestroyTransport(queue);
  DestroyTransport(first);
  DestroyTransport(second);
  // Only the test's own start-up may remain. If a transport kept one, the second WSACleanup would
  // still answer 0; if one gave back an extra, the first would answer -1.
  EXPECT_EQ(0, WSACleanup());
  EXPECT_EQ(-1, WSACleanup());
}

}  // namespace
