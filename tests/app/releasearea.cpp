/*
 * Builds a release in two stages: payload files go to disk as they are added, while their
 * product-file lines gather in m_groups. Only writeProduct turns those lines into files, so it
 * must come after the last addition. The lines are kept, and a later call writes them all again.
 */
#include "releasearea.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "releasefiles.h"
#include "testutil.h"
#include "wait_bound.h"

ReleaseArea::ReleaseArea(const QString& root, int version) : m_root(root), m_version(version) {}

QString ReleaseArea::versionDir() const {
  return m_root + QLatin1Char('/') + QString::number(m_version);
}

void ReleaseArea::addWhole(const QString& section, const QString& key, const QByteArray& bytes) {
  writeFile(versionDir() + QLatin1Char('/') + section + QLatin1Char('/') + key, bytes);
  addLine(section, key, productFields(bytes));
}

void ReleaseArea::addGzip(const QString& section, const QString& key, const QByteArray& bytes,
                          const QString& destination) {
  // Packed once for both uses, so the line describes the very bytes on disk.
  const QByteArray packed = gzipped(bytes, Z_BEST_COMPRESSION);
  writeFile(versionDir() + QLatin1Char('/') + section + QLatin1Char('/') + key, packed);
  addLine(section, key, productFields(packed, bytes, destination));
}

void ReleaseArea::addLine(const QString& group, const QString& key, const QString& value) {
  // Keeps the order of addition; a repeated key gives a second line.
  m_groups[group] << key + QLatin1Char('=') + value;
}

namespace {
bool runTool(const QString& program, const QStringList& args, QString* error) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, args);
  // Also fails when the program cannot start or outlasts the wait; the error text then holds
  // whatever output there was.
  if (!process.waitForFinished(kvtest::waitMs()) || process.exitStatus() != QProcess::NormalExit ||
      process.exitCode() != 0) {
    *error = program + QLatin1Char(' ') + args.join(QLatin1Char(' ')) + QStringLiteral(": ") +
             QString::fromUtf8(process.readAll());
    return false;
  }
  return true;
}
}  // namespace

bool ReleaseArea::writeProduct(const QString& name) {
  QByteArray ini;
  // QMap sorts the groups by name, so the order in which they were added does not show.
  for (auto group = m_groups.constBegin(); group != m_groups.constEnd(); ++group) {
    ini += '[' + group.key().toUtf8() + "]\n";
    for (const QString& line : group.value()) ini += line.toUtf8() + '\n';
    ini += '\n';
  }
  // For version 12 the plain text goes to work/12/ under the root, apart from the release folder
  // 12/.
  const QString plain =
      m_root + QStringLiteral("/work/") + QString::number(m_version) + QLatin1Char('/') + name;
  if (!writeFile(plain, ini)) {
    m_error = QStringLiteral("cannot write ") + plain;
    return false;
  }
  const QString target = versionDir() + QLatin1Char('/') + name;
  // A release made only of addLine calls has no folder yet.
  QDir().mkpath(versionDir());
  // The signature covers the plain text, not the packed file, and is not attempted if packing
  // fails.
  return runTool(QStringLiteral(KV_PATCH_TOOL), {"pack", "--plain", plain, target + "._lzma2_"},
                 &m_error) &&
         runTool(QStringLiteral("openssl"),
                 {"dgst", "-sha1", "-sigopt", "rsa_padding_mode:pss", "-sigopt",
                  "rsa_pss_saltlen:8", "-sigopt", "rsa_mgf1_md:sha1", "-sign",
                  QStringLiteral(KV_KEY_DIR "/test_private.pem"), "-out", target + ".sig", plain},
                 &m_error);
}
