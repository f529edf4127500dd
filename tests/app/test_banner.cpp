// The banner: the UDP query of the banner server on the built-in banner address, the image
// download, the window's label with its tool tip and click, and the cache in TMPDIR. Every
// test here talks to the banner port, so the program holds the lock of the built-in ports.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTest>

#include <memory>

#include "configuration.h"
#include "localservers.h"
#include "mainwindow.h"
#include "testutil.h"
#include "updateengine.h"
#include "updateinidata.h"

namespace {

const int kWaitMs = kvtest::waitMs();

QString cacheFile(const char* name) {
  return QDir::tempPath() + QLatin1Char('/') + QLatin1String(name);
}
const char kImageCache[] = "korvane_banner.jpg";
const char kClickCache[] = "korvane_banner.txt";

class BannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QFile::remove(UpdateIniData::getIniPath());
    QFile::remove(cacheFile(kImageCache));
    QFile::remove(cacheFile(kClickCache));
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &opened, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &opened, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opened, "open");
    http.serve("/banner.png", bannerImage());
  }
  void TearDown() override {
    window.reset();
    for (const char* scheme : {"http", "https", "file"}) {
      QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
    }
  }
  // The reply for one request: image URL and click URL as the server sends them.
  QByteArray reply(const QByteArray& imagePath, const QByteArray& clickUrl) {
    return http.url(QString::fromLatin1(imagePath)).toLatin1() + "," + clickUrl;
  }
  void openWindow() { window = std::make_unique<MainWindow>(&config); }
  bool bannerShown() const { return window && !window->banner->pixmap(Qt::ReturnByValue).isNull(); }
  bool waitForLog(const char* text) {
    return waitUntil([&] { return log.contains(QString::fromUtf8(text)); }, kWaitMs);
  }
  // Waits until the downloaded banner is shown, or until it has been dropped as too large:
  // then it is neither shown nor cached.
  void expectDownloadedBanner(bool shown) {
    if (shown) {
      ASSERT_TRUE(waitUntil([&] { return bannerShown(); }, kWaitMs));
      EXPECT_FALSE(log.contains(QStringLiteral("Banner size too large")));
      return;
    }
    ASSERT_TRUE(waitForLog("Banner size too large: "));
    waitUntil([] { return false; }, 200);
    EXPECT_FALSE(bannerShown());
    EXPECT_FALSE(QFileInfo::exists(cacheFile(kImageCache)));
  }

  QtLogCapture log;
  UrlRecorder opened;
  LocalHttpServer http;
  Configuration config;
  std::unique_ptr<MainWindow> window;
};

TEST_F(BannerTest, ShownWithItsToolTipOpensItsPageAndIsCached) {
  BannerResponder server({reply("/banner.png", "http://127.0.0.1")});
  ASSERT_TRUE(server.isBound());
  openWindow();
  ASSERT_TRUE(waitUntil([&] { return bannerShown(); }, kWaitMs));
  EXPECT_EQ(server.requestBytes(), QList<QByteArray>{QByteArray("\x01\x01")});
  EXPECT_EQ(http.paths(), QList<QByteArray>{"/banner.png"});
  EXPECT_EQ(window->banner->toolTip(), QStringLiteral("Click to open \"http://127.0.0.1\""));

  QTest::mouseClick(window->banner, Qt::LeftButton);
  EXPECT_EQ(opened.urls, QList<QUrl>{QUrl(QStringLiteral("http://127.0.0.1"))});

  QPixmap cached;
  EXPECT_TRUE(cached.load(cacheFile(kImageCache), "JPG"));
  EXPECT_EQ(cached.size(), QSize(468, 60));
  EXPECT_EQ(readFile(cacheFile(kClickCache)), QByteArray("http%3A%2F%2F127.0.0.1"));
}

TEST_F(BannerTest, CacheServesTheNextRunWithoutADatagram) {
  // Outside ASCII and with a "%" of its own: percent-encoded on writing, decoded on reading.
  const QString click = QString::fromUtf8("http://127.0.0.1/w\xc3\xb6rld?a=%41&b=\xe2\x82\xac");
  BannerResponder server({reply("/banner.png", click.toLatin1())});
  ASSERT_TRUE(server.isBound());
  // The reply is Latin-1, so the first run learns the URL from a cache written beforehand.
  ASSERT_TRUE(writeFile(cacheFile(kImageCache), bannerImage()));
  ASSERT_TRUE(writeFile(cacheFile(kClickCache), click.toUtf8().toPercentEncoding()));
  openWindow();
  ASSERT_TRUE(bannerShown());
  EXPECT_EQ(window->banner->url(), click);
  window.reset();

  // The cache the first run wrote back serves the second one.
  EXPECT_EQ(readFile(cacheFile(kClickCache)), click.toUtf8().toPercentEncoding());
  openWindow();
  ASSERT_TRUE(bannerShown());
  EXPECT_EQ(window->banner->url(), click);
  EXPECT_TRUE(log.contains(QStringLiteral("Found temp banner")));
  QTest::mouseClick(window->banner, Qt::LeftButton);
  ASSERT_EQ(opened.urls.size(), 1);
  EXPECT_EQ(opened.urls.first(), QUrl(click, QUrl::TolerantMode));
  // Give a datagram sent after all the time to arrive.
  waitUntil([] { return false; }, 300);
  EXPECT_EQ(server.requests(), 0);
  EXPECT_TRUE(http.paths().isEmpty());
}

TEST_F(BannerTest, IncompleteCacheAsksTheServer) {
  BannerResponder server({reply("/banner.png", "http://127.0.0.1")});
  ASSERT_TRUE(server.isBound());
  ASSERT_TRUE(writeFile(cacheFile(kImageCache), bannerImage()));
  ASSERT_TRUE(writeFile(cacheFile(kClickCache), ""));
  openWindow();
  ASSERT_TRUE(waitUntil([&] { return bannerShown(); }, kWaitMs));
  EXPECT_EQ(server.requests(), 1);
}

TEST_F(BannerTest, LostDatagramGetsOneResendFromTheSamePort) {
  BannerResponder server({reply("/banner.png", "http://127.0.0.1")});
  ASSERT_TRUE(server.isBound());
  server.setDropped(1);
  openWindow();
  ASSERT_TRUE(waitUntil([&] { return bannerShown(); }, kWaitMs));
  ASSERT_EQ(server.requestsPerPort().size(), 1);
  EXPECT_EQ(server.requestsPerPort().first(), 2);
  EXPECT_EQ(log.count(QStringLiteral("get banner from server timed out")), 1);
}

TEST_F(BannerTest, SilentServerIsGivenUpAfterTheResend) {
  BannerResponder server({});
  ASSERT_TRUE(server.isBound());
  openWindow();
  ASSERT_TRUE(waitUntil(
      [&] { return log.count(QStringLiteral("get banner from server timed out")) == 2; }, kWaitMs));
  ASSERT_EQ(server.requestsPerPort().size(), 1);
  EXPECT_EQ(server.requestsPerPort().first(), 2);
  EXPECT_FALSE(bannerShown());
}

TEST_F(BannerTest, SecondReplyIsIgnored) {
  http.serve("/second.png", bannerImage());
  BannerResponder server({reply("/banner.png", "http://first.example"),
                          reply("/second.png", "http://second.example")});
  ASSERT_TRUE(server.isBound());
  openWindow();
  ASSERT_TRUE(waitUntil([&] { return bannerShown(); }, kWaitMs));
  ASSERT_TRUE(waitForLog("Ignoring further reply from banner server"));
  EXPECT_EQ(http.paths(), QList<QByteArray>{"/banner.png"});
  EXPECT_EQ(window->banner->url(), QStringLiteral("http://first.example"));
}

// Replies that give no banner: each is logged and nothing is fetched.
struct RejectCase {
  const char* name;
  QByteArray datagram;  // "IMAGE" stands for the image URL on the test server
  const char* logLine;
};

const RejectCase kRejects[] = {
    {"ThreeParts", "IMAGE,http://127.0.0.1,x", "invalid response:"},
    {"OnePart", "IMAGE", "invalid response:"},
    {"FileImageUrl", "file:///etc/hostname,http://127.0.0.1", "Banner url is invalid:"},
    {"NoUrl", "not a url at all,http://127.0.0.1", "Banner url is invalid:"},
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class RejectTest : public BannerTest, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(RejectTest, GivesNoBanner) {
  QByteArray datagram = GetParam().datagram;
  datagram.replace("IMAGE", http.url(QStringLiteral("/banner.png")).toLatin1());
  BannerResponder server({datagram});
  ASSERT_TRUE(server.isBound());
  openWindow();
  ASSERT_TRUE(waitForLog(GetParam().logLine));
  waitUntil([] { return false; }, 200);
  EXPECT_TRUE(http.paths().isEmpty());
  EXPECT_FALSE(bannerShown());
  EXPECT_EQ(server.requests(), 1);
}

INSTANTIATE_TEST_SUITE_P(Replies, RejectTest, ::testing::ValuesIn(kRejects),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BannerTest, EmptyClickUrlShowsTheImageAndCachesNoUrl) {
  BannerResponder server({reply("/banner.png", "")});
  ASSERT_TRUE(server.isBound());
  openWindow();
  ASSERT_TRUE(waitUntil([&] { return bannerShown(); }, kWaitMs));
  EXPECT_EQ(window->banner->toolTip(), QStringLiteral("Click to open \"://\""));
  EXPECT_TRUE(QFileInfo::exists(cacheFile(kClickCache)));
  EXPECT_TRUE(readFile(cacheFile(kClickCache)).isEmpty());
  QTest::mouseClick(window->banner, Qt::LeftButton);
  EXPECT_TRUE(opened.urls.isEmpty());
}

TEST_F(BannerTest, LineEndAfterTheClickUrlIsKept) {
  BannerResponder server({reply("/banner.png", "http://127.0.0.1/\n")});
  ASSERT_TRUE(server.isBound());
  openWindow();
  ASSERT_TRUE(waitUntil([&] { return bannerShown(); }, kWaitMs));
  EXPECT_EQ(window->banner->url(), QStringLiteral("http://127.0.0.1/\n"));
}

TEST_F(BannerTest, FileClickUrlIsShownButNeverOpened) {
  BannerResponder server({reply("/banner.png", "file:///etc/passwd")});
  ASSERT_TRUE(server.isBound());
  openWindow();
  ASSERT_TRUE(waitUntil([&] { return bannerShown(); }, kWaitMs));
  EXPECT_EQ(window->banner->toolTip(), QStringLiteral("Click to open \"file://\""));
  QTest::mouseClick(window->banner, Qt::LeftButton);
  EXPECT_TRUE(opened.urls.isEmpty());
}

// The size bound, announced or not, from both sides.
struct SizeCase {
  const char* name;
  int size;
  bool withLength;
  bool shown;
};

const SizeCase kSizes[] = {
    {"AnnouncedAtTheBound", 270000, true, true},
    {"AnnouncedPastTheBound", 270001, true, false},
    {"OpenLengthAtTheBound", 270000, false, true},
    {"OpenLengthPastTheBound", 270001, false, false},
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class SizeTest : public BannerTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SizeTest, LargerThan270000BytesIsDropped) {
  const SizeCase& c = GetParam();
  http.serve("/sized.png", bannerImage(c.size), c.withLength);
  BannerResponder server({reply("/sized.png", "http://127.0.0.1")});
  ASSERT_TRUE(server.isBound());
  openWindow();
  expectDownloadedBanner(c.shown);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SizeTest, ::testing::ValuesIn(kSizes),
                         [](const auto& info) { return std::string(info.param.name); });

// The same bound for the cache: an image past it counts as absent, and the server is asked.
TEST_F(BannerTest, CacheIsReadUpTo270000Bytes) {
  for (const int size : {270000, 270001}) {
    SCOPED_TRACE(size);
    window.reset();
    BannerResponder server({reply("/banner.png", "http://127.0.0.1")});
    ASSERT_TRUE(server.isBound());
    ASSERT_TRUE(writeFile(cacheFile(kImageCache), bannerImage(size)));
    ASSERT_TRUE(writeFile(cacheFile(kClickCache), "http%3A%2F%2F127.0.0.1"));
    openWindow();
    if (size <= 270000) {
      ASSERT_TRUE(bannerShown());
      // Give a datagram sent after all the time to arrive.
      waitUntil([] { return false; }, 300);
      EXPECT_EQ(server.requests(), 0);
    } else {
      ASSERT_TRUE(waitUntil([&] { return server.requests() == 1; }, kWaitMs));
      ASSERT_TRUE(waitUntil([&] { return bannerShown(); }, kWaitMs));
    }
  }
}

// An image of width x height pixels, one bit each, as PNG: a few kilobytes whatever its size.
QByteArray monoPng(int width, int height) {
  QImage image(width, height, QImage::Format_Mono);
  image.fill(0);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  EXPECT_TRUE(buffer.open(QIODevice::WriteOnly) && image.save(&buffer, "PNG"));
  return bytes;
}

// The dimensions bound, from both sides, for a downloaded banner and for a cached one: an
// image larger than 2048 pixels a side is dropped before it is decoded, however few bytes it
// has; the server is not asked instead.
struct DimensionCase {
  const char* name;
  int width;
  int height;
  bool shown;
};

const DimensionCase kDimensions[] = {
    {"AtTheBound", 2048, 2048, true},
    {"WiderThanTheBound", 2049, 2048, false},
    {"TallerThanTheBound", 2048, 2049, false},
};

void PrintTo(const DimensionCase& c, std::ostream* os) { *os << c.name; }

class DimensionTest : public BannerTest, public ::testing::WithParamInterface<DimensionCase> {};

TEST_P(DimensionTest, LargerThan2048PixelsASideIsDropped) {
  const DimensionCase& c = GetParam();
  const QByteArray image = monoPng(c.width, c.height);
  ASSERT_LT(image.size(), 270000);
  http.serve("/large.png", image);
  BannerResponder server({reply("/large.png", "http://127.0.0.1")});
  ASSERT_TRUE(server.isBound());
  openWindow();
  expectDownloadedBanner(c.shown);
  window.reset();
  const int dropped = log.count(QStringLiteral("Banner size too large: "));

  ASSERT_TRUE(writeFile(cacheFile(kImageCache), image));
  ASSERT_TRUE(writeFile(cacheFile(kClickCache), "http%3A%2F%2F127.0.0.1"));
  openWindow();
  EXPECT_EQ(bannerShown(), c.shown);
  EXPECT_EQ(log.count(QStringLiteral("Banner size too large: ")) - dropped, c.shown ? 0 : 1);
  waitUntil([] { return false; }, 300);
  EXPECT_EQ(server.requests(), 1) << "the cache is not passed over for the server";
}

INSTANTIATE_TEST_SUITE_P(Dimensions, DimensionTest, ::testing::ValuesIn(kDimensions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BannerTest, SecondBannerDuringADownloadIsIgnored) {
  // A cached banner that is no image: shown nowhere, and no server is asked.
  ASSERT_TRUE(writeFile(cacheFile(kImageCache), "no image"));
  ASSERT_TRUE(writeFile(cacheFile(kClickCache), "http%3A%2F%2F127.0.0.1"));
  http.stall("/slow.png");
  openWindow();
  const QString slow = http.url(QStringLiteral("/slow.png"));
  const QString other = http.url(QStringLiteral("/banner.png"));
  ASSERT_TRUE(QMetaObject::invokeMethod(window->engine(), "onBannerFound", Q_ARG(QString, slow),
                                        Q_ARG(QString, QStringLiteral("http://a"))));
  ASSERT_TRUE(QMetaObject::invokeMethod(window->engine(), "onBannerFound", Q_ARG(QString, other),
                                        Q_ARG(QString, QStringLiteral("http://b"))));
  ASSERT_TRUE(waitUntil([&] { return !http.paths().isEmpty(); }, kWaitMs));
  waitUntil([] { return false; }, 300);
  EXPECT_EQ(http.paths(), QList<QByteArray>{"/slow.png"});
  EXPECT_TRUE(log.contains(QStringLiteral("Banner download already in progress")));
}

TEST_F(BannerTest, PressBeforeAnyBannerOpensNothing) {
  ASSERT_TRUE(writeFile(cacheFile(kImageCache), "no image"));
  ASSERT_TRUE(writeFile(cacheFile(kClickCache), "http%3A%2F%2F127.0.0.1"));
  openWindow();
  QTest::mouseClick(window->banner, Qt::RightButton);
  EXPECT_TRUE(opened.urls.isEmpty());
}

}  // namespace
