#include "boxanswerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMetaEnum>

#include <cstdio>

namespace {
const int kPollMs = 20;

QString buttonName(QMessageBox::StandardButton button) {
  const QMetaObject &meta = QMessageBox::staticMetaObject;
  const QMetaEnum e = meta.enumerator(meta.indexOfEnumerator("StandardButtons"));
  const char *key = e.valueToKey(button);
  return key ? QString::fromLatin1(key) : QString::number(button);
}

QString iconName(QMessageBox::Icon icon) {
  const QMetaEnum e = QMetaEnum::fromType<QMessageBox::Icon>();
  const char *key = e.valueToKey(icon);
  return key ? QString::fromLatin1(key) : QString::number(icon);
}
}  // namespace

BoxAnswerer::BoxAnswerer(QMessageBox::StandardButton answer, QObject *parent)
    : QObject(parent), m_answer(answer) {
  connect(&m_timer, &QTimer::timeout, this, &BoxAnswerer::poll);
  m_timer.start(kPollMs);
}

void BoxAnswerer::poll() {
  auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
  if (!box || !box->isVisible()) return;
  BoxRecord record;
  record.title = box->windowTitle();
  record.text = box->text();
  record.icon = iconName(box->icon());
  QAbstractButton *press = nullptr;
  for (QAbstractButton *button : box->buttons()) {
    const QMessageBox::StandardButton standard = box->standardButton(button);
    record.buttons << buttonName(standard);
    if (standard == m_answer && m_answer != QMessageBox::NoButton) press = button;
  }
  if (!press) press = box->escapeButton();
  if (!press && !box->buttons().isEmpty()) press = box->buttons().first();
  m_records << record;
  emit answered(record);
  if (press) {
    press->click();
  } else {
    box->reject();
  }
}

QString BoxAnswerer::describe(const BoxRecord &record) {
  QString text = record.text;
  text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
  return record.title + QLatin1Char('|') + text + QLatin1Char('|') +
         record.buttons.join(QLatin1Char(',')) + QLatin1Char('|') + record.icon;
}

void installProcessBoxAnswerer() {
  auto *answerer = new BoxAnswerer(QMessageBox::NoButton, qApp);
  QObject::connect(answerer, &BoxAnswerer::answered, [](const BoxRecord &record) {
    std::fprintf(stderr, "KV_BOX %s\n", BoxAnswerer::describe(record).toUtf8().constData());
    std::fflush(stderr);
  });
}
