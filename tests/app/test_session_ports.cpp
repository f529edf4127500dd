// A session through the [update] proxy: the download test server in proxy mode carries the
// session's downloads and the banner image, while the version query connects directly. The
// version server and the banner use the built-in addresses, so this program holds their lock.
#include "bundletree.h"
#include "kv_addresses.h"
#include "sessionfixture.h"

namespace {

class ProxySessionTest : public SessionFixture {};

TEST_F(ProxySessionTest, ProxyCarriesTheDownloadsAndTheBannerButNotTheVersionQuery) {
  auto area = release(641);
  area->addGzip(QStringLiteral("common_client"),
                QStringLiteral("update.app/Contents/MacOS/update.gz"), "#!/bin/sh\nexit 0\n",
                QStringLiteral("update.app/Contents/MacOS/update"));
  ASSERT_TRUE(area->writeProduct(QStringLiteral("update_macosx.ini")))
      << area->error().toStdString();
  ASSERT_TRUE(writeFile(areaRoot + QStringLiteral("/banner.png"), bannerImage()));
  // The alpha channel without a revision number: the version server names the version.
  setChannel(0);
  const QString hits = temp(QStringLiteral("version hits"));
  VersionServer versions({"--channels", "alpha:641:3.0.41", "--hits", hits});
  ASSERT_TRUE(versions.isReady());
  BannerResponder banner(
      {serverUrl(QStringLiteral("banner.png")).toLatin1() + ",http://127.0.0.1"});
  ASSERT_TRUE(banner.isBound());
  QFile::remove(temp(QStringLiteral("korvane_banner.jpg")));
  QFile::remove(temp(QStringLiteral("korvane_banner.txt")));
  ASSERT_TRUE(writeFile(UpdateIniData::getIniPath(),
                        "[update]\nproxy=" + serverUrl(QString()).toLatin1() + "\n"));

  EXPECT_EQ(runWindow({}), 0);
  EXPECT_TRUE(details.contains(QStringLiteral("Update successfully finished")))
      << details.toStdString();
  EXPECT_EQ(readFile(hits), QByteArray("/kv3-client-2\n"));
  const auto requests = server->requests();
  QStringList paths;
  for (const DownloadServer::Request& request : requests) {
    paths << request.path;
    EXPECT_TRUE(request.proxied) << "direct: " << request.path.toStdString();
  }
  EXPECT_TRUE(paths.contains(QStringLiteral("/banner.png")));
  EXPECT_TRUE(
      paths.contains(QStringLiteral("/updater-images/client/641/update_macosx.ini._lzma2_")));
  EXPECT_TRUE(paths.contains(QStringLiteral(
      "/updater-images/client/641/common_client/update.app/Contents/MacOS/update.gz")));
  EXPECT_FALSE(paths.contains(QStringLiteral("/kv3-client-2")));
  EXPECT_EQ(banner.requests(), 1);
}

}  // namespace
