#include "productpath.h"

#include <QChar>
#include <QDir>
#include <QStringList>

bool ProductPath::isSafe(const QString& path) {
  if (path.isEmpty() || QDir::isAbsolutePath(path) || path.startsWith(QLatin1Char('/')))
    return false;
  if (path.contains(QLatin1Char('\\')) || path.contains(QChar(0))) return false;
  const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  if (parts.contains(QStringLiteral(".."))) return false;
  for (const QString& part : parts) {
    if (part != QLatin1String(".")) return true;
  }
  return false;
}

QString ProductPath::comparable(const QString& path) {
  // Decomposed before the case folding, so that a letter and its accent fold apart; composed
  // again after it, so that both spellings of a name end in one form.
  return QDir::cleanPath(path)
      .normalized(QString::NormalizationForm_D)
      .toCaseFolded()
      .normalized(QString::NormalizationForm_C);
}

bool ProductPath::isSameOrInside(const QString& outer, const QString& inner) {
  return inner == outer ||
         (inner.size() > outer.size() && inner.startsWith(outer) && inner.at(outer.size()) == '/');
}
