// The values of an update.ini's text, read as QSettings reads such a file (IniFormat), from
// the bytes themselves: no file is made or read.
#pragma once

#include <QByteArray>
#include <QVariantMap>

// Every value of text by "group/key", as QSettings(file, IniFormat) gives them by its
// allKeys() and value(): [General] and the keys before any group are the top level; group and
// key names percent-decoded ("%20", "%U00E9") with '\' read as '/'; ';' begins a comment
// outside quotes; values unquoted and unescaped (\n, \x.., \0..), a QStringList for an
// unquoted comma list, with the '@' forms @ByteArray(), @String(), @Invalid(), @Rect(),
// @Size(), @Point() and "@@" for a leading '@'; a UTF-8 BOM makes the values UTF-8, Latin-1
// otherwise; the last of duplicate keys wins. The data-stream forms @Variant() and
// @DateTime(), which only QSettings's own writer makes, read as invalid values (not set).
// Any text gives a map, in time and memory linear in its length: as every key holds the name
// of its group, the lines whose keys (their group's name and their own, as the text spells
// them) would take more than kMaxIniKeyCharacters in all are left out, those of the groups
// whose names come last first, and of a group its last lines. No text of ordinary names comes
// near (the bound is 64 times the bound of an update.ini that is read).
// whole, when not null, tells whether every line was read (false when some were left out).
const qint64 kMaxIniKeyCharacters = 64 * 256 * 1024;
QVariantMap readIniValues(const QByteArray& text, bool* whole = nullptr);
