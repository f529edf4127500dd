// The clickable label of the window: the banner and the logo open a web page when clicked.
#pragma once

#include <QLabel>
#include <QString>

class UrlClickLabel : public QLabel {
 public:
  explicit UrlClickLabel(QWidget* parent = nullptr);

  void setUrl(const QString& url);
  QString url() const { return m_clickUrl; }

 protected:
  // Any button opens the URL in the browser; an empty URL opens nothing.
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QString m_clickUrl;
};
