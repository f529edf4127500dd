// Whole writes and bounded reads of an open descriptor, for the small files the updater
// makes and reads itself (the starter script, a session folder's owner file, the lock's
// note), which it opens with flags QFile has none for; the opening of a file that may be
// anything the client or session folder holds, to read it; and the bounded read of a small
// file of the updater's own (the arguments file, the banner cache, an update.ini), which may
// be anything too.
#pragma once

#include <QByteArray>
#include <QString>

// Writes all of bytes to the descriptor fd, a piece at a time as the system takes them; false
// when a write fails or takes nothing.
bool writeAll(int fd, const QByteArray& bytes);
// Reads from the descriptor fd until its end, a read error or max bytes, and returns what
// came.
QByteArray readAtMost(int fd, int max);
// Opens path, following links, to read it when it is a regular file, and gives its size
// then; -1 when it is missing, unreadable or anything else. Nothing else is opened (a
// device's open can act on the device) and the open never waits (a FIFO's waits for a
// writer), so a folder that holds such an entry where a file belongs costs no more than a
// missing file.
int openRegularFile(const QString& path, qint64* size);
// Reads the file at path, following links, when it is a regular file (openRegularFile): at
// most max bytes of it into bytes. false when it is missing, unreadable or anything else,
// which then counts as absent.
bool readRegularFile(const QString& path, int max, QByteArray* bytes);
// The same for a file that is read whole: one longer than max bytes counts as absent too, and
// bytes is then left as it was.
bool readWholeRegularFile(const QString& path, int max, QByteArray* bytes);
