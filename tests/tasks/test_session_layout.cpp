// The session's layout: where a plan entry's files lie, and the paths to write, which come
// resolved inside their folder or not at all.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

#include "downloadreplacelists.h"
#include "sessionlayout.h"

namespace {

ReplaceEntry entry(const QString& section, const QString& key, const QString& destination = {},
                   const QString& patchKey = {}) {
  ReplaceEntry e;
  e.section = section;
  e.key = key;
  e.destination = destination;
  e.patchKey = patchKey;
  return e;
}

class SessionLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    root = QFileInfo(tmp.path()).canonicalFilePath();
    session = root + "/korvane_temp_0";
    client = root + "/bundle/Contents";
    ASSERT_TRUE(QDir().mkpath(session + "/Frameworks"));
    ASSERT_TRUE(QDir().mkpath(client + "/Resources"));
    ASSERT_TRUE(QDir().mkpath(root + "/outside"));
  }
  QTemporaryDir tmp;
  QString root, session, client;
};

// Where one entry's files lie, as text: a two-field line of the updater's group is downloaded
// below the session folder as its key says and lives below SharedSupport/ in both bundles.
TEST_F(SessionLayoutTest, AnEntrysPathsFollowItsKeyAndDestination) {
  // The default client folder ends in "/" and keeps its "../" parts.
  const SessionLayout layout(session, client + "/../Contents/");
  const ReplaceEntry whole = entry("common_client", "update.app/Contents/MacOS/tool");
  EXPECT_EQ(layout.downloadPath(whole.key), session + "/update.app/Contents/MacOS/tool");
  EXPECT_EQ(layout.stagedPath(whole), session + "/SharedSupport/update.app/Contents/MacOS/tool");
  EXPECT_EQ(layout.installedPath(whole),
            client + "/../Contents/SharedSupport/update.app/Contents/MacOS/tool");

  const ReplaceEntry patched =
      entry("mac", "MacOS/kv3client_mac._lzma2_", "MacOS/kv3client_mac", "MacOS/p_patch_");
  EXPECT_EQ(layout.downloadPath(patched.key), session + "/MacOS/kv3client_mac._lzma2_");
  EXPECT_EQ(layout.patchPath(patched), session + "/MacOS/p_patch_");
  EXPECT_EQ(layout.stagedPath(patched), session + "/MacOS/kv3client_mac");
  EXPECT_EQ(layout.oldCopyPath(patched), session + "/MacOS/kv3client_mac_old");
  EXPECT_EQ(SessionLayout::oldCopyName("MacOS/kv3client_mac"), "MacOS/kv3client_mac_old");
  EXPECT_EQ(layout.installedPath(patched), client + "/../Contents/MacOS/kv3client_mac");
  EXPECT_EQ(layout.stagedUpdaterPath(),
            session + "/SharedSupport/update.app/Contents/MacOS/update");
  EXPECT_EQ(layout.stagedLinkPath("Plugins"),
            session + "/SharedSupport/update.app/Contents/Plugins");
  EXPECT_EQ(layout.stagedLinkedFolderPath("Plugins"), session + "/Plugins");
  EXPECT_EQ(layout.stagedRecordPath(), session + "/SharedSupport/update.ini");
  EXPECT_EQ(layout.clientRecordPath(), client + "/../Contents/SharedSupport/update.ini");
  EXPECT_EQ(SessionLayout(session, client).clientRecordPath(),
            client + "/SharedSupport/update.ini");
}

// A link inside the folder that stays inside is followed (the staged bundle's Frameworks);
// one that leads out refuses the path and leaves the output as it was.
TEST_F(SessionLayoutTest, TargetsFollowLinksInsideAndRefuseLinksLeadingOut) {
  ASSERT_TRUE(QDir().mkpath(session + "/SharedSupport/update.app/Contents"));
  ASSERT_TRUE(QFile::link(session + "/Frameworks",
                          session + "/SharedSupport/update.app/Contents/Frameworks"));
  ASSERT_TRUE(QFile::link(root + "/outside", session + "/out"));
  ASSERT_TRUE(QFile::link(root + "/outside", client + "/Resources/out"));
  const SessionLayout layout(session, client + "/");

  QString path;
  EXPECT_TRUE(
      layout.downloadTarget("SharedSupport/update.app/Contents/Frameworks/libz.dylib", &path));
  EXPECT_EQ(path, session + "/Frameworks/libz.dylib");
  const ReplaceEntry inside = entry("common_client", "update.app/Contents/Frameworks/libq.dylib");
  EXPECT_TRUE(layout.stagedTarget(inside, &path));
  EXPECT_EQ(path, session + "/Frameworks/libq.dylib");
  EXPECT_TRUE(layout.downloadFolderTarget("top.txt", &path));
  EXPECT_EQ(path, session);

  const QString untouched = "untouched";
  const ReplaceEntry out = entry("mac", "out/x.gz", "Resources/out/x", "out/x_patch_");
  for (const auto& refused : std::initializer_list<std::function<bool(QString*)>>{
           [&](QString* p) { return layout.downloadTarget("out/x", p); },
           [&](QString* p) { return layout.downloadFolderTarget("out/deeper/x", p); },
           [&](QString* p) { return layout.installedTarget(out, p); },
           [&](QString* p) { return layout.stagedTarget(entry("mac", "k", "out/x"), p); },
           [&](QString* p) { return layout.oldCopyTarget(entry("mac", "k", "out/x", "p"), p); }}) {
    path = untouched;
    EXPECT_FALSE(refused(&path));
    EXPECT_EQ(path, untouched);
  }

  // The staged bundle itself behind a link out: its links and install folder are refused.
  ASSERT_TRUE(QDir(session + "/SharedSupport/update.app").removeRecursively());
  ASSERT_TRUE(QDir(session).rmdir("SharedSupport"));
  ASSERT_TRUE(QFile::link(root + "/outside", session + "/SharedSupport"));
  EXPECT_FALSE(layout.stagedLinkTarget("Frameworks", &path));
  EXPECT_FALSE(layout.stagedInstallTarget(&path));
  EXPECT_FALSE(layout.stagedTranslationsTarget(&path));
  EXPECT_TRUE(QDir(root + "/outside").entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

int bytesOf(const QString& name) { return QFile::encodeName(name).size(); }

// Each name beside a file fits in one path level (255 bytes) wherever the file's own name
// fits: up to the bound of each suffix the name is kept as it is, past it the name is cut
// and a digest of the whole name keeps two long names apart; the suffix stays last.
TEST(NeighbourNameTest, FitsWhereverItsFilesNameFits) {
  struct Neighbour {
    const char* suffix;
    QString (*make)(const QString&);
  };
  const Neighbour kinds[] = {{"\\kvpart", &SessionLayout::partName},
                             {"\\kvnew", &SessionLayout::newName},
                             {"\\kvold", &SessionLayout::keptName},
                             {"_old", &SessionLayout::oldCopyName}};
  for (const Neighbour& kind : kinds) {
    const int room = 255 - int(qstrlen(kind.suffix));
    for (int length : {1, room - 1, room, room + 1, 248, 249, 254, 255}) {
      SCOPED_TRACE(std::string(kind.suffix) + " " + std::to_string(length));
      const QString a = QString(length, 'a');
      const QString b = QString(length - 1, 'a') + 'b';
      const QString na = kind.make("dir/" + a);
      ASSERT_TRUE(na.startsWith("dir/"));
      const QString level = na.mid(4);
      EXPECT_LE(bytesOf(level), 255);
      EXPECT_TRUE(level.endsWith(QLatin1String(kind.suffix)));
      if (length <= room) {
        EXPECT_EQ(level, a + kind.suffix) << "a name that fits is kept as it is";
      } else {
        EXPECT_EQ(bytesOf(level), 255);
        EXPECT_NE(kind.make(b), kind.make(a)) << "two long names share no neighbour";
        EXPECT_EQ(kind.make("dir/" + a), na) << "the same in every run";
      }
    }
  }
}

// The owner file names the record that owns a session folder. Whatever stands at its name, a
// read gives a whole absolute path or nothing: it follows no link, waits on no FIFO and takes
// no more than a path's length (4096 bytes with its line feed; one more is no path).
TEST_F(SessionLayoutTest, TheOwnerFileGivesAWholeAbsolutePathOrNothing) {
  const SessionLayout layout(session);
  const QString owner = layout.ownerFilePath();
  EXPECT_TRUE(owner.startsWith(session + '/'));
  EXPECT_EQ(layout.owner(), QString()) << "no owner file";
  const QString record = client + "/SharedSupport/update.ini";
  ASSERT_TRUE(layout.writeOwner(record));
  EXPECT_EQ(layout.owner(), record);
  EXPECT_FALSE(layout.writeOwner(root + "/other/update.ini")) << "never replaced";
  EXPECT_EQ(layout.owner(), record);
  EXPECT_FALSE(SessionLayout(root + "/missing").writeOwner(record));

  const auto ownerOf = [&](const QByteArray& bytes) {
    QFile::remove(owner);
    QFile file(owner);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) return QString("?");
    file.close();
    return layout.owner();
  };
  const QByteArray longest = '/' + QByteArray(4094, 'a');
  EXPECT_EQ(ownerOf(longest + '\n'), QString::fromLatin1(longest));
  EXPECT_EQ(ownerOf(longest + "a\n"), QString());
  EXPECT_EQ(ownerOf("relative/update.ini\n"), QString());
  EXPECT_EQ(ownerOf(record.toUtf8()), QString()) << "cut short: no line feed";
  EXPECT_EQ(ownerOf(record.toUtf8() + "\n/second\n"), QString());
  EXPECT_EQ(ownerOf(QByteArray("/a\0b\n", 5)), QString());
  EXPECT_EQ(ownerOf("\n"), QString());

  // Not followed: a link at the name leads to a file that names a record.
  QFile::remove(owner);
  ASSERT_TRUE(QFile::link(root + "/outside/owner", owner));
  QFile target(root + "/outside/owner");
  ASSERT_TRUE(target.open(QIODevice::WriteOnly));
  target.write(record.toUtf8() + '\n');
  target.close();
  EXPECT_EQ(layout.owner(), QString());
  EXPECT_FALSE(layout.writeOwner(record)) << "nothing written through the link";
  EXPECT_EQ(target.size(), record.toUtf8().size() + 1);
  QFile::remove(owner);
  ASSERT_EQ(::mkfifo(QFile::encodeName(owner).constData(), 0600), 0);
  EXPECT_EQ(layout.owner(), QString());
}

// A long name of characters of two bytes each is cut between characters, never inside one,
// and the neighbours of a long name are recognised as leftovers.
TEST(NeighbourNameTest, CutsBetweenCharactersAndStaysALeftover) {
  for (const QString& name : {QString(127, QChar(0xe9)) + 'x', 'x' + QString(127, QChar(0xe9))}) {
    ASSERT_EQ(bytesOf(name), 255);
    for (const QString& neighbour :
         {SessionLayout::partName(name), SessionLayout::newName(name),
          SessionLayout::keptName(name), SessionLayout::oldCopyName(name)}) {
      EXPECT_LE(bytesOf(neighbour), 255);
      EXPECT_EQ(QString::fromUtf8(neighbour.toUtf8()), neighbour);
      EXPECT_FALSE(neighbour.contains(QChar::ReplacementCharacter));
      EXPECT_TRUE(neighbour.startsWith(name.left(100)));
    }
    EXPECT_TRUE(SessionLayout::isLeftoverName(SessionLayout::newName(name)));
    EXPECT_TRUE(SessionLayout::isLeftoverName(SessionLayout::keptName(name)));
    EXPECT_FALSE(SessionLayout::isLeftoverName(SessionLayout::partName(name)));
    EXPECT_FALSE(SessionLayout::isLeftoverName(name));
  }
}

// A kept entry leads back to the path it was kept for, wherever its name was kept whole; a
// name that may have been cut to fit (a digest at its end, at most three bytes short of the
// longest kept name) does not say, and neither does a name that is no kept one.
TEST(NeighbourNameTest, KeptNamesLeadBackToTheirPathUnlessCut) {
  const QString digest = QStringLiteral("~0123456789abcdef");
  struct Row {
    QString name;  // of the entry kept
    bool traced;
  };
  const Row rows[] = {
      {"a", true},
      {QString(249, 'a'), true},  // the longest that is kept whole
      {QString(250, 'a'), false},
      {QString(255, 'a'), false},
      {QString(127, QChar(0xe9)) + 'x', false},
      {"a" + digest, true},
      // A whole name of the cut form: up to three bytes short of the longest, it could be a
      // cut one.
      {QString(245 - digest.size(), 'a') + digest, true},
      {QString(246 - digest.size(), 'a') + digest, false},
      {QString(249 - digest.size(), 'a') + digest, false},
      {QString(249 - digest.size(), 'a') + "~0123456789ABCDEF", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(bytesOf(row.name)) + " bytes");
    const QString kept = SessionLayout::keptName("dir/" + row.name);
    EXPECT_TRUE(SessionLayout::isKeptName(kept.mid(4)));
    EXPECT_EQ(SessionLayout::keptFor(kept), row.traced ? "dir/" + row.name : QString());
  }
  for (const QString& other : {QString("dir/x"), SessionLayout::newName("dir/x"),
                               SessionLayout::oldCopyName("dir/x"), QString("dir/\\kvold")}) {
    SCOPED_TRACE(other.toStdString());
    EXPECT_FALSE(SessionLayout::isKeptName(other.mid(4)));
    EXPECT_EQ(SessionLayout::keptFor(other), QString());
  }
}

}  // namespace
