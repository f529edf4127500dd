// The [current] session record of the install folder's update.ini: which session is under
// way (target version, session folder, client folder, client type).
#pragma once

#include <QString>
#include <QVariantMap>

class UpdateIniData {
 public:
  // The most an update.ini that is read may hold; a longer one counts as absent.
  static const int kMaxIniBytes = 256 * 1024;

  // The install folder's update.ini; keeps the "../" parts of the install folder.
  static QString getIniPath();
  // Reads the record; true when it is complete (version a number, type and dir not empty,
  // something exists at dir). Outputs are written only on success and only when not null.
  static bool get(int* version, QString* type, QString* dir, QString* kv3dir);
  // Writes the four keys, keeping every other group of the file. false when the file could
  // not be written (a folder the user may not change, a file that cannot be replaced, a full
  // disk): the file is then as it was.
  static bool modify(int version, const QString& dir, const QString& kv3dir, const QString& type);
  // Copies the complete install record into dir/update.ini with the step-two client type.
  // false when there is no complete record to copy or the copy cannot be written.
  static bool modifyTempIni(const QString& dir);
  // get() of the record in the update.ini at iniPath.
  static bool read(const QString& iniPath, int* version, QString* type, QString* dir,
                   QString* kv3dir);
  // modify() and modifyTempIni() with the install folder's update.ini named by the caller:
  // for a write off the GUI thread (the install folder comes from the application object).
  // Each flushes the file and its lock file to the disk (QSettings does), which on a busy
  // disk takes the better part of a second.
  static bool modifyAt(const QString& iniPath, int version, const QString& dir,
                       const QString& kv3dir, const QString& type);
  static bool modifyTempIniFrom(const QString& iniPath, const QString& dir);
  // Every value of the update.ini at iniPath (the configuration folder's or an install
  // folder's), by "group/key" as QSettings names and reads them (readIniValues). false when
  // it is missing, no regular file (links followed) or longer than kMaxIniBytes, which all
  // count as absent: values is then left as it was. Nothing else is opened, read or written:
  // the bytes read are parsed as they are, so a file that was read always gives its values,
  // whatever room the temporary folder has.
  static bool readValues(const QString& iniPath, QVariantMap* values);

 private:
  static bool write(const QString& iniPath, int version, const QString& dir, const QString& kv3dir,
                    const QString& type);
};
