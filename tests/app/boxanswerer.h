// Answers message boxes in tests: a timer looks for the active modal box, records its
// title, text and buttons, and presses a button, so that code that asks the user runs on.
#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

struct BoxRecord {
  QString title;
  QString text;
  QStringList buttons;  // standard button names, e.g. "Ok", "Abort", "Yes"
  QString icon;         // "Critical", "Question", ...
};

class BoxAnswerer : public QObject {
  Q_OBJECT
 public:
  // answer: the button to press when the box has it; otherwise its escape button, or its
  // first one.
  explicit BoxAnswerer(QMessageBox::StandardButton answer = QMessageBox::NoButton,
                       QObject* parent = nullptr);

  const QList<BoxRecord>& records() const { return m_records; }
  void setAnswer(QMessageBox::StandardButton answer) { m_answer = answer; }
  // The button to press in boxes with this title, in place of the general answer.
  void setAnswer(const QString& title, QMessageBox::StandardButton answer) {
    m_answers[title] = answer;
  }
  // A box is answered once it has been open this long, so that the code under test runs
  // its nested event loop for a while.
  void setDelay(int ms) { m_delayMs = ms; }
  // A box is answered only once ready() holds (and the delay has passed), so that a test
  // keeps it open until the code under test has done what it must do under the box.
  void setHoldUntil(std::function<bool()> ready) { m_holdUntil = std::move(ready); }
  // Answers and delay from text: "Title=Button;Title=Button" and milliseconds.
  void configure(const QString& answers, const QString& delayMs);
  // After a box with one of these titles has been answered and is gone, the program's
  // windows are closed, as a user closes the window after reading a notice.
  void setCloseAfter(const QStringList& titles) { m_closeAfter = titles; }
  // No box is answered before a file exists at path (empty: no such wait), so that the code
  // under test has reached a point of its own, which the file marks, while the box is open.
  void setWaitFor(const QString& path) { m_waitFor = path; }
  static QMessageBox::StandardButton buttonFromName(const QString& name);

  // One line for a record, with line breaks written as "\n": "title|text|buttons|icon".
  static QString describe(const BoxRecord& record);

 signals:
  void answered(BoxRecord record);

 private:
  void poll();

  QTimer m_timer;
  QMessageBox::StandardButton m_answer;
  QHash<QString, QMessageBox::StandardButton> m_answers;
  int m_delayMs = 0;
  std::function<bool()> m_holdUntil;
  QPointer<QMessageBox> m_waitingBox;  // the box the delay runs for
  QElapsedTimer m_waiting;
  QList<BoxRecord> m_records;
  QStringList m_closeAfter;
  QString m_waitFor;
  bool m_closePending = false;
};
