// Packed files and patches for the updater's tests, made by the engine's command-line tool
// as a release is made. The test program is built with KV_PATCH_TOOL naming the tool.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "wait_bound.h"

namespace engine_tool {

inline bool writeAll(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

inline QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs the tool with args; true when it exits with status 0.
inline bool run(const QStringList& args) {
  QProcess tool;
  tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  tool.start(QStringLiteral(KV_PATCH_TOOL), args);
  return tool.waitForFinished(kvtest::waitMs()) && tool.exitStatus() == QProcess::NormalExit &&
         tool.exitCode() == 0;
}

// content in the packed-file container; empty when the tool failed.
inline QByteArray pack(const QByteArray& content) {
  QTemporaryDir work;
  const QString in = work.filePath("in"), out = work.filePath("out");
  if (!work.isValid() || !writeAll(in, content) || !run({"pack", in, out})) return QByteArray();
  return readAll(out);
}

// content packed as a release packs it; a failed check of the running test when the tool
// fails.
inline QByteArray packed(const QByteArray& content) {
  const QByteArray bytes = pack(content);
  EXPECT_FALSE(bytes.isEmpty());
  return bytes;
}

// An ensemble patch from oldContent to newContent; empty when the tool failed.
inline QByteArray makePatch(const QByteArray& oldContent, const QByteArray& newContent) {
  QTemporaryDir work;
  const QString oldFile = work.filePath("old"), newFile = work.filePath("new"),
                patch = work.filePath("patch");
  if (!work.isValid() || !writeAll(oldFile, oldContent) || !writeAll(newFile, newContent) ||
      !run({"make-patch", oldFile, newFile, patch}))
    return QByteArray();
  return readAll(patch);
}

}  // namespace engine_tool
