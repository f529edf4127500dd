// Whole writes and bounded reads of an open descriptor, for the small files the updater
// makes and reads itself (the starter script, a session folder's owner file, the lock's
// note), which it opens with flags QFile has none for.
#pragma once

#include <QByteArray>

// Writes all of bytes to the descriptor fd, a piece at a time as the system takes them; false
// when a write fails or takes nothing.
bool writeAll(int fd, const QByteArray& bytes);
// Reads from the descriptor fd until its end, a read error or max bytes, and returns what
// came.
QByteArray readAtMost(int fd, int max);
