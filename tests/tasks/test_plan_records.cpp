// The plan's records: the path a replace entry lands at, and clearing and copying plans.
#include <gtest/gtest.h>

#include "downloadreplacelists.h"
#include "productpath.h"

namespace {

// One row of the table: the inputs for a ReplaceEntry, the prefix passed to destinationPath, and
// the path expected back. An empty destination stands for a two-field line.
struct PathCase {
  const char* name;
  const char* section;
  const char* key;
  const char* destination;
  const char* prefix;
  const char* expected;
};

class DestinationPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(DestinationPathTest, GivesThePathBelowTheClientFolder) {
  const PathCase& c = GetParam();
  ReplaceEntry entry;
  entry.section = c.section;
  entry.key = c.key;
  entry.destination = c.destination;
  EXPECT_EQ(entry.destinationPath(c.prefix).toStdString(), c.expected);
}

// The last rows combine the rules: destination a/c with prefix p in common_client gives a/pc below
// SharedSupport, and with no destination the key a/k is split in the same way, to a/pk.
const PathCase kPathCases[] = {
    // Two-field lines use their key; only the exact group name gets the updater's folder.
    {"CommonClientKey", "common_client", "Frameworks/x.dylib", "", "",
     "SharedSupport/Frameworks/x.dylib"},
    {"OtherSectionKey", "client", "Frameworks/x.dylib", "", "", "Frameworks/x.dylib"},
    {"SectionCaseMatters", "Common_Client", "Frameworks/x.dylib", "", "", "Frameworks/x.dylib"},
    {"DestinationWins", "client", "x._lzma2_", "MacOS/x", "", "MacOS/x"},
    // A prefix goes in front of the last component only.
    {"PrefixDeepPath", "client", "k", "a/b/c", "p", "a/b/pc"},
    {"PrefixNoFolder", "client", "k", "c", "p", "pc"},
    {"PrefixCommonClient", "common_client", "k", "a/c", "p", "SharedSupport/a/pc"},
    {"PrefixOnKey", "client", "a/k", "", "p", "a/pk"},
};

INSTANTIATE_TEST_SUITE_P(Entries, DestinationPathTest, ::testing::ValuesIn(kPathCases),
                         [](const ::testing::TestParamInfo<PathCase>& info) {
                           // GoogleTest takes this as the test's suffix, so row names must be
                           // unique and hold only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

// destinationName falls back to the key while destination is empty, and returns either one whole,
// folder included.
TEST(ReplaceEntryTest, FlagsAndNameFollowTheFields) {
  ReplaceEntry entry;
  entry.key = "a/k";
  EXPECT_FALSE(entry.hasDestination());
  EXPECT_FALSE(entry.hasPatch());
  EXPECT_EQ(entry.destinationName(), "a/k");
  entry.destination = "a/d";
  entry.patchKey = "a/d_patch_";
  EXPECT_TRUE(entry.hasDestination());
  EXPECT_TRUE(entry.hasPatch());
  EXPECT_EQ(entry.destinationName(), "a/d");
}

TEST(DownloadReplaceListsTest, ClearEmptiesAndCopyReplacesEveryList) {
  DownloadReplaceLists plan;
  plan.downloadList << DownloadEntry{"s", "k", "h", 3};
  plan.replaceList << ReplaceEntry();
  plan.deleteList << DeleteEntry("d", true);
  plan.preInstallList << PrePostEntry("pre", {"a"});
  plan.postInstallList << PrePostEntry("post", {});

  DownloadReplaceLists other;
  // Two entries stand here beforehand, so an assignment that appended would leave three instead of
  // the one from plan.
  other.deleteList << DeleteEntry("x", false) << DeleteEntry("y", false);
  other = plan;
  EXPECT_EQ(other.deleteList.size(), 1);
  EXPECT_EQ(other.deleteList[0].path, "d");
  EXPECT_EQ(other.preInstallList[0].args, QStringList{"a"});

  DownloadReplaceLists empty;
  plan.replaceList = empty.replaceList;
  EXPECT_TRUE(plan.replaceList.isEmpty()) << "copying an empty list replaces too";

  other.clear();
  EXPECT_TRUE(other.downloadList.isEmpty());
  EXPECT_TRUE(other.replaceList.isEmpty());
  EXPECT_TRUE(other.deleteList.isEmpty());
  EXPECT_TRUE(other.preInstallList.isEmpty());
  EXPECT_TRUE(other.postInstallList.isEmpty());
}

TEST(ProductPathTest, AcceptsOnlyTextsThatStayStrictlyInside) {
  // Two dots are refused only as a whole component, so "a..b/c" and "..." pass.
  for (const char* ok :
       {"a", "a/b", "./a", "a/./b", "a//b", "a..b/c", "...", "a/", "a b/c~", "x._lzma2_"})
    EXPECT_TRUE(ProductPath::isSafe(ok)) << ok;
  // Texts that name the folder itself fail, such as "." and "a/..". So does "a/../b", although it
  // would resolve to b inside, and so does a backslash anywhere.
  for (const char* bad : {"", ".", "./", "//", "/", "/etc", ":/res", "..", "../a", "a/..", "a/../b",
                          "a\\b", "..\\a", "C:\\x"})
    EXPECT_FALSE(ProductPath::isSafe(bad)) << bad;
  // The text is joined from parts because a plain C string would end at the NUL and be tested as
  // "a", which passes.
  EXPECT_FALSE(ProductPath::isSafe(QString("a") + QChar(0) + "b"))
      << "a NUL would cut the path short";
}

TEST(ProductPathTest, ComparesCleanedAndCaseFolded) {
  // The leading "./", the doubled slash, the inner "." and the trailing slash drop out, leaving
  // A/b/C, which is then folded to lower case.
  EXPECT_EQ(ProductPath::comparable("./A//b/./C/"), "a/b/c");
  // isSameOrInside takes the folder first and the path second, both already passed through
  // comparable.
  const QString frameworks = ProductPath::comparable("Frameworks");
  EXPECT_TRUE(ProductPath::isSameOrInside(frameworks, ProductPath::comparable("frameworks")));
  EXPECT_TRUE(
      ProductPath::isSameOrInside(frameworks, ProductPath::comparable("Frameworks/x.dylib")));
  // A shared beginning is not enough: after "frameworks" comes "2", not a slash, so this is a
  // sibling folder.
  EXPECT_FALSE(ProductPath::isSameOrInside(frameworks, ProductPath::comparable("Frameworks2/x")));
  EXPECT_FALSE(ProductPath::isSameOrInside(ProductPath::comparable("Frameworks/x"), frameworks));
}

// macOS volumes take the composed and the decomposed spelling of a name as one, as they take
// upper and lower case as one.
TEST(ProductPathTest, ComparesInOneUnicodeNormalForm) {
  // A hex escape runs on through any hex digits that follow, so a letter from a to f or a digit
  // straight after one would change the character.
  const QString composed = QString::fromUtf8("R\xc3\xa9sum\xc3\xa9/caf\xc3\xa9.txt");
  const QString decomposed = QString::fromUtf8("Re\xcc\x81sume\xcc\x81/cafe\xcc\x81.txt");
  // This spelling mixes both forms in upper case, so it matches only if case folding and
  // normalization work together.
  const QString upper = QString::fromUtf8("RE\xcc\x81SUM\xc3\x89/CAFE\xcc\x81.TXT");
  // QString compares code units without normalizing; this guard shows the inputs differ, so the
  // equalities below prove something.
  ASSERT_NE(composed, decomposed);
  EXPECT_EQ(ProductPath::comparable(decomposed), ProductPath::comparable(composed));
  EXPECT_EQ(ProductPath::comparable(upper), ProductPath::comparable(composed));
  EXPECT_TRUE(ProductPath::isSameOrInside(
      ProductPath::comparable(QString::fromUtf8("Re\xcc\x81sume\xcc\x81")),
      ProductPath::comparable(composed)));
  EXPECT_NE(ProductPath::comparable(QString::fromUtf8("cafe.txt")),
            ProductPath::comparable(composed))
      << "an accent is no case";
}

}  // namespace
