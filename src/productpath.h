#pragma once

#include <QString>

// The paths that the lines of a product file name: file keys and destinations, patch keys
// and targets, delete keys and install commands. They come from outside and are joined
// below the client or the session folder, so each must, by its text alone, name something
// strictly inside that folder. (Links inside the folders are a matter of the tasks that
// write and delete, which resolve the parent folders they go through.)
class ProductPath {
 public:
  // False for an empty path, an absolute one (a Qt resource path ":..." included), one with
  // a ".." component, a backslash or a NUL, and one that names the folder itself ("." or
  // only separators). Empty and "." components are harmless otherwise.
  static bool isSafe(const QString& path);

  // The form in which two safe paths are compared: cleaned ("a//./b/" is "a/b"), case-folded
  // and in Unicode's composed normal form (NFC), since the client's file system (macOS) tells
  // neither case nor the composed and decomposed spellings of a name apart.
  static QString comparable(const QString& path);

  // Whether inner is outer or lies inside it; both are comparable forms.
  static bool isSameOrInside(const QString& outer, const QString& inner);
};
