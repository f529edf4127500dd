#include "banner.h"

#include <QDesktopServices>
#include <QMouseEvent>
#include <QUrl>

UrlClickLabel::UrlClickLabel(QWidget* parent) : QLabel(parent) {}

void UrlClickLabel::setUrl(const QString& url) { m_clickUrl = url; }

void UrlClickLabel::mousePressEvent(QMouseEvent* event) {
  event->accept();
  if (m_clickUrl.isEmpty()) return;
  QDesktopServices::openUrl(QUrl(m_clickUrl, QUrl::TolerantMode));
}
