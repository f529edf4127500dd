/*
 * Presses buttons in modal message boxes from a repeating timer, which fires while a box runs its
 * own nested event loop. Each poll passes a chain of gates (visible box, marker file, delay, hold
 * condition) and returns at the first one that is shut, to try again at the next tick. A box that
 * gets through is recorded, announced through answered() and then clicked.
 */
#include "boxanswerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileInfo>
#include <QMetaEnum>

namespace {
const int kPollMs = 20;

QString buttonName(QMessageBox::StandardButton button) {
  const QMetaObject& meta = QMessageBox::staticMetaObject;
  const QMetaEnum e = meta.enumerator(meta.indexOfEnumerator("StandardButtons"));
  const char* key = e.valueToKey(button);
  return key ? QString::fromLatin1(key) : QString::number(button);
}

QString iconName(QMessageBox::Icon icon) {
  const QMetaEnum e = QMetaEnum::fromType<QMessageBox::Icon>();
  const char* key = e.valueToKey(icon);
  return key ? QString::fromLatin1(key) : QString::number(icon);
}
}  // namespace

BoxAnswerer::BoxAnswerer(QMessageBox::StandardButton answer, QObject* parent)
    : QObject(parent), m_answer(answer) {
  connect(&m_timer, &QTimer::timeout, this, &BoxAnswerer::poll);
  m_timer.start(kPollMs);
}

// An unknown name gives NoButton, which poll() treats as no preference, so the box gets its escape
// button.
QMessageBox::StandardButton BoxAnswerer::buttonFromName(const QString& name) {
  const QMetaObject& meta = QMessageBox::staticMetaObject;
  const QMetaEnum e = meta.enumerator(meta.indexOfEnumerator("StandardButtons"));
  bool ok = false;
  const int value = e.keyToValue(name.toLatin1().constData(), &ok);
  return ok ? static_cast<QMessageBox::StandardButton>(value) : QMessageBox::NoButton;
}

void BoxAnswerer::configure(const QString& answers, const QString& delayMs) {
  for (const QString& item : answers.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
    // Splitting at the last equals sign lets a title hold one itself: "A=B=Yes" sets Yes for the
    // title "A=B". An item with an empty title is skipped.
    const int equals = item.lastIndexOf(QLatin1Char('='));
    if (equals > 0) setAnswer(item.left(equals), buttonFromName(item.mid(equals + 1)));
  }
  if (!delayMs.isEmpty()) setDelay(delayMs.toInt());
}

void BoxAnswerer::poll() {
  auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
  if (!box || !box->isVisible()) {
    // Closing waits for a tick with no modal widget at all, so the answered box and any box that
    // followed it are gone first.
    if (m_closePending && !QApplication::activeModalWidget()) {
      m_closePending = false;
      for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible() && !qobject_cast<QMessageBox*>(window)) window->close();
      }
    }
    return;
  }
  if (!m_waitFor.isEmpty() && !QFileInfo::exists(m_waitFor)) return;
  if (m_delayMs > 0) {
    // The delay counts from the first poll that gets this far with the box, so time spent waiting
    // for the file is not part of it.
    if (m_waitingBox != box) {
      m_waitingBox = box;
      m_waiting.start();
      return;
    }
    if (m_waiting.elapsed() < m_delayMs) return;
  }
  if (m_holdUntil && !m_holdUntil()) return;
  // Forgotten so that the same box object, shown again, waits its full delay anew.
  m_waitingBox = nullptr;
  const QMessageBox::StandardButton answer = m_answers.value(box->windowTitle(), m_answer);
  BoxRecord record;
  record.title = box->windowTitle();
  record.text = box->text();
  record.icon = iconName(box->icon());
  QAbstractButton* press = nullptr;
  for (QAbstractButton* button : box->buttons()) {
    const QMessageBox::StandardButton standard = box->standardButton(button);
    record.buttons << buttonName(standard);
    if (standard == answer && answer != QMessageBox::NoButton) press = button;
  }
  if (!press) press = box->escapeButton();
  if (!press && !box->buttons().isEmpty()) press = box->buttons().first();
  // Recorded and emitted before the click, so that listeners run while the box is still open.
  m_records << record;
  if (m_closeAfter.contains(record.title)) m_closePending = true;
  emit answered(record);
  if (press) {
    press->click();
  } else {
    box->reject();
  }
}

QString BoxAnswerer::describe(const BoxRecord& record) {
  QString text = record.text;
  text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
  return record.title + QLatin1Char('|') + text + QLatin1Char('|') +
         record.buttons.join(QLatin1Char(',')) + QLatin1Char('|') + record.icon;
}
