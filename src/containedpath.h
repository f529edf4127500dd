// Paths below a folder the updater writes into (the client folder or the session folder),
// resolved so that a symbolic link inside that folder cannot lead a write, a folder
// creation or a deletion outside it.
//
// The folder's own path may hold links (/var -> /private/var on macOS); resolution starts
// below it, from its canonical form. A link among the levels below that resolves inside the
// folder is followed (bundles hold such links: a framework's Versions/Current, a staged
// updater's Contents/Frameworks); one that resolves outside, or leads nowhere, refuses the
// path. A level that does not exist yet ends the resolution: nothing below it can be a link,
// and the remaining levels are kept as text.
#pragma once

#include <QString>

#include <functional>

class ContainedPath {
 public:
  // Resolves every level of path but the last, so that the last, when it is a link, is
  // replaced or deleted as the link itself. path is absolute and lies below top (as text,
  // through top as given, its clean form or its canonical form), or is relative to top. A ".."
  // level is refused, as it would undo a followed link. top must exist. On success resolved
  // holds the physical path (the canonical top, the resolved levels, the last level as given);
  // on failure it is left unchanged. top itself counts as inside, so the result may be top.
  static bool resolveParents(const QString& top, const QString& path, QString* resolved);
  // The same, the last level included: for a folder to create, or a file to run.
  static bool resolveAll(const QString& top, const QString& path, QString* resolved);

  // Whether path equals top or lies below it, compared as clean absolute text.
  static bool isInside(const QString& path, const QString& top);

  // Whether anything stands at path, a link that leads nowhere included.
  static bool isTaken(const QString& path);
  // Removes what stands at path, a link as the link itself; true when nothing is left there.
  static bool removeEntry(const QString& path);
  // The same, and a folder goes with everything in it: links inside it go as themselves and
  // are never followed, and nothing outside is read or changed. true when nothing is left at
  // path; on false, what could not be removed stays. stopped, when given, is asked before
  // each entry: once it says so, the walk ends there and what is left stays.
  static bool removeTree(const QString& path, const std::function<bool()>& stopped = {});

 private:
  static bool resolve(const QString& top, const QString& path, bool includeLast, QString* resolved);
};
