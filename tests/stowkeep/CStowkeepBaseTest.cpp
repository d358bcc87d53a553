// Tests of CStowkeepBase: age rules, cache file names, the home folder and the default cache
// folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "sealvault/Crypto.h"
#include "stowkeep/CMemStowkeep.h"
#include "stowkeep/CStowkeepBase.h"
#include "stowkeep/CacheRulesInternal.h"
#include "stowkeep/StowkeepTestSupport.h"

namespace {

using stowkeeptest::TempFolder;

// Reaches the protected helpers of the base through a concrete cache.
class Probe : public CMemStowkeep {
 public:
  // Checks the base shared by the caches. It covers how a rules string of name=seconds pairs gives
  // a lifetime for a key, how keys become file names inside the cache folder, how the home folder
  // is chosen from the executable's path and the CORVANE variable, and where the default cache
  // folder is made. Probe subclasses CMemStowkeep only so that tests can call the base's protected
  // GetCacheFileName and GetDefaultAge. The last test needs a fresh process, because the home
  // folder is computed once and then kept.
  Probe(const char* directory, const char* rules) : CMemStowkeep(directory, rules) {}
  using CStowkeepBase::GetCacheFileName;
  using CStowkeepBase::GetDefaultAge;
};

TEST(CStowkeepBaseTest, RulesGiveLifetimesByFolderThenExtensionThenDefault) {
  struct Case {
    const char* rules;
    const char* key;
    double seconds;
  };
  // A folder rule must match the key's folder exactly, so a sub folder gets 0, and it wins over an
  // extension rule. Percent escapes and quotes around numbers are decoded. A value that is not
  // finite gives 0 even when a default is present. For a repeated name the first wins. The
  // extension comes from the last path part only, so dir.d/file has none.
  const Case cases[] = {
      {"xsd=3600&default=60", "docs/schema/a.xsd", 3600},
      {"xsd=3600&default=60", "docs/a.txt", 60},
      {"xsd=3600&default=60", "GET docs/schema/a.xsd", 3600},
      {"xsd=3600&default=60", nullptr, 60},
      {"docs/schema=10", "docs/schema/a.xsd", 10},
      {"docs/schema=10", "docs/schema/sub/a.xsd", 0},
      {"docs%2Fschema=10&xsd=5", "docs/schema/a.xsd", 10},
      {"xsd=%2230%22", "a.xsd", 30},
      {"xsd=nan&default=9", "a.xsd", 0},
      {"xsd=1e999", "a.xsd", 0},
      {"xsd=1&xsd=2", "a.xsd", 1},
      {"txt=4", "dir.d/file", 0},
      {"", "a.xsd", 0},
  };
  for (const Case& c : cases) {
    Probe probe("/nonexistent", c.rules);
    EXPECT_DOUBLE_EQ(c.seconds, probe.GetDefaultAge(c.key))
        << c.rules << " " << (c.key ? c.key : "(null)");
  }
  // With no rules string at all, the key gets 0.
  Probe none("/nonexistent", nullptr);
  EXPECT_DOUBLE_EQ(0, none.GetDefaultAge("a.xsd"));
}

TEST(CStowkeepBaseTest, DigestNamesStayInsideTheFolder) {
  Probe probe("/cache", nullptr);
  std::string plain, withExtra, binaryA, binaryB, hostile, longExt;
  // The same URL with and without extra data must give different names, so requests that differ
  // only in body do not share a file.
  probe.GetCacheFileName("http://host/doc", nullptr, plain);
  probe.GetCacheFileName("http://host/doc", "body", withExtra);
  EXPECT_EQ(0u, plain.rfind("/cache/", 0));
  // A key with no extension gives a name with no dot at all.
  EXPECT_EQ(std::string::npos, plain.find('.')) << "no extension, no trailing dot: " << plain;
  EXPECT_NE(plain, withExtra);

  // Bodies that differ only after a NUL byte get different files.
  const char a[] = {'x', '\0', 'a'};
  const char b[] = {'x', '\0', 'b'};
  // This overload takes an explicit length, so bytes after the NUL still count, and the key's .xml
  // extension is kept on the name.
  probe.GetCacheFileName("http://host/post.xml", a, sizeof a, binaryA);
  probe.GetCacheFileName("http://host/post.xml", b, sizeof b, binaryB);
  EXPECT_NE(binaryA, binaryB);
  EXPECT_EQ(".xml", binaryA.substr(binaryA.size() - 4));

  // A key that climbs out with .. must still land directly in the folder, leaving one slash after
  // the leading one.
  probe.GetCacheFileName("../../etc/passwd", nullptr, hostile);
  EXPECT_EQ(std::string::npos, hostile.find("..")) << hostile;
  EXPECT_EQ(1u, std::count(hostile.begin() + 1, hostile.end(), '/') - 0) << hostile;

  // A 400-character extension with characters unfit for file names is cut below 100 characters and
  // loses those characters.
  probe.GetCacheFileName(("a." + std::string(400, 'x') + "?\n*").c_str(), nullptr, longExt);
  const std::string name = longExt.substr(longExt.find_last_of('/') + 1);
  EXPECT_LT(name.size(), 100u) << name;
  EXPECT_EQ(std::string::npos, name.find_first_of("?\n*")) << name;
}

TEST(CStowkeepBaseTest, OpaqueNamesDecodeBackToTheKey) {
  Probe probe("/cache", nullptr);
  // Each key must map to a single path part that does not start with a dot, so it cannot leave the
  // folder.
  for (const std::string key : {"docs/a.xml", "../../../etc/shadow", "Key With Blanks"}) {
    std::string path;
    probe.GetCacheFileName(key.c_str(), path);
    const std::string name = path.substr(std::string("/cache/").size());
    ASSERT_EQ(std::string::npos, name.find('/')) << name;
    ASSERT_NE('.', name[0]);
    // The name decodes back to the key with Crypto::DecodeOpaque; the length passed includes the
    // terminating NUL.
    Crypto decoder(nullptr, nullptr, 0);
    const char* decoded =
        decoder.DecodeOpaque(name.c_str(), static_cast<int>(name.size() + 1), nullptr, true);
    ASSERT_NE(nullptr, decoded);
    EXPECT_EQ(key, decoded);
  }
}

TEST(CStowkeepBaseTest, HomeFolderFollowsTheBinRuleThenCorvaneThenParent) {
  struct Case {
    const char* exe;
    const char* env;
    const char* home;
  };
  // A path part named bin, in any case or followed by a dot suffix, makes its parent the home.
  // Otherwise CORVANE is used when set, and failing that "..". A null executable falls through to
  // CORVANE, and an empty one to "..".
  const Case cases[] = {
      {"/opt/corvane/bin/host", "/env", "/opt/corvane"},
      {"/opt/corvane/BIN/host", nullptr, "/opt/corvane"},
      {"/opt/corvane/Bin.Debug/host", nullptr, "/opt/corvane"},
      {"/bin/host", nullptr, "/"},
      {"/opt/corvane/binaries/host", "/env", "/env"},
      {"/opt/corvane/sbin/host", nullptr, ".."},
      {nullptr, "/env", "/env"},
      {"", nullptr, ".."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.home, stowkeep::HomeFromExecutable(c.exe, c.env)) << (c.exe ? c.exe : "(null)");
}

TEST(CStowkeepBaseTest, DefaultFolderIsCacheUnderHomeMadeOwnerOnly) {
  TempFolder home;
  // The test program does not lie in a "bin" folder, so CORVANE decides;
  // each test runs in its own process, so this is the first computation.
  ::setenv("CORVANE", home.Path().c_str(), 1);
  // GetHomeDir is read here, before any cache is made, so this call fixes the value.
  const std::string& computed = stowkeep::GetHomeDir();
  ASSERT_EQ(home.Path(), computed);
  ::umask(022);
  // A null folder makes the cache use Cache under the home folder, creating it if needed.
  Probe probe(nullptr, nullptr);
  EXPECT_EQ(home / "Cache", probe.GetCacheDir());
  struct stat st {};
  ASSERT_EQ(0, ::stat((home / "Cache").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  // A second cache finds the folder there; the home folder is kept.
  ::setenv("CORVANE", "/elsewhere", 1);
  Probe again(nullptr, nullptr);
  // Changing CORVANE after the first computation does not move the folder.
  EXPECT_EQ(home / "Cache", again.GetCacheDir());
}

}  // namespace
