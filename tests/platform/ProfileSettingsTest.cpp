// The profile reader: sections and keys without regard to case, CR LF, byte-order mark, the platform calls.
#include "platform/ProfileSettings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/TempFolder.h"

namespace {

using corvane::platform::ProfileSettings;

TEST(ProfileSettingsTest, ReadsSectionsAndKeysWithoutRegardToCase) {
  // The text mixes CR LF and bare LF endings, a ';' and a '#' comment line, a key repeated in
  // another case, spaces inside brackets and around values, a line without '=', and a header
  // without its closing ']'. The leading bytes before the first comment do not stop it from being
  // skipped.
  const ProfileSettings settings = ProfileSettings::Parse(
      "\xEF\xBB\xBF; comment\r\n[Mail]\r\nMAPI = 1\r\nSMTPServer=mail.test:2525\r\n"
      "smtpserver=second\r\n# other\r\n[ Profile A ]\nSMTPSender = a@x.test \nbroken line\n"
      "[unclosed\nhidden=1\n");
  EXPECT_EQ(settings.Get("MAIL", "mapi"), "1");
  EXPECT_EQ(settings.GetInt("mail", "MAPI", 7), 1);
  // SMTPServer and smtpserver are one key, and the first value read wins over the later 'second'.
  EXPECT_EQ(settings.Get("Mail", "SMTPServer"), "mail.test:2525");
  // The spaces inside '[ Profile A ]' and around the value are trimmed, so the section is found by
  // 'profile a'.
  EXPECT_EQ(settings.Get("profile a", "smtpsender"), "a@x.test");
  EXPECT_TRUE(settings.HasSection("PROFILE A"));
  EXPECT_FALSE(settings.Get("Mail", "missing").has_value());
  // A header without its closing bracket opens no section named 'unclosed'.
  EXPECT_FALSE(settings.Get("unclosed", "hidden").has_value());
  EXPECT_FALSE(settings.HasSection("Other"));
}

TEST(ProfileSettingsTest, IntegersReadTheirLeadingNumber) {
  const ProfileSettings settings =
      ProfileSettings::Parse("[s]\na=42abc\nb=abc\nc=-3\nd=99999999999\ne=\n");
  EXPECT_EQ(settings.GetInt("s", "a", 5), 42);
  // Text without a leading digit, like an empty value, reads as 0 rather than the default; only an
  // absent key gives the default 5.
  EXPECT_EQ(settings.GetInt("s", "b", 5), 0);
  EXPECT_EQ(settings.GetInt("s", "c", 5), -3);
  // A number beyond the int range is clamped to the largest int instead of wrapping.
  EXPECT_EQ(settings.GetInt("s", "d", 5), 2147483647);
  EXPECT_EQ(settings.GetInt("s", "e", 5), 0);
  EXPECT_EQ(settings.GetInt("s", "absent", 5), 5);
}

TEST(ProfileSettingsTest, PlatformCallsReadTheUsersProfile) {
  testsupport::TempFolder folder("corvane-profile");
  const std::string path = folder.Write("profile.ini", "[Mail]\r\nCMC=1\r\nCMCDLLNAME32=libother.so\r\n");
  setenv("CORVANE_PROFILE", path.c_str(), 1);
  EXPECT_EQ(corvane::platform::UserProfilePath(), path);
  EXPECT_EQ(corvane::platform::GetProfileIntA("MAIL", "CMC", 0), 1);
  EXPECT_EQ(corvane::platform::GetProfileIntA("MAIL", "MAPI", 0), 0);
  char buffer[8];
  // An 8-byte buffer holds 7 characters and the terminator, so 7 of the 11 characters of
  // libother.so are copied and 7 is returned.
  EXPECT_EQ(corvane::platform::GetProfileStringA("Mail", "CMCDLLNAME32", "CMC", buffer, sizeof buffer),
            7u);
  EXPECT_STREQ(buffer, "libothe");
  // An absent key copies the default, and the count is its length.
  EXPECT_EQ(corvane::platform::GetProfileStringA("Mail", "absent", "dflt", buffer, sizeof buffer), 4u);
  EXPECT_STREQ(buffer, "dflt");
  unsetenv("CORVANE_PROFILE");
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  // Without CORVANE_PROFILE, the path is built under XDG_CONFIG_HOME.
  EXPECT_EQ(corvane::platform::UserProfilePath(), "/cfg/corvane/profile.ini");
  unsetenv("XDG_CONFIG_HOME");
  bool found = true;
  // Load reports through found whether the file existed, so a missing profile can be told apart
  // from an empty one.
  ProfileSettings::Load(folder.PathOf("missing.ini"), &found);
  EXPECT_FALSE(found);
}

}  // namespace
