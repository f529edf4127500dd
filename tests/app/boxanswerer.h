// Answers message boxes in tests: a timer looks for the active modal box, records its
// title, text and buttons, and presses a button, so that code that asks the user runs on.
#pragma once

#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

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
                       QObject *parent = nullptr);

  const QList<BoxRecord> &records() const { return m_records; }
  void setAnswer(QMessageBox::StandardButton answer) { m_answer = answer; }

  // One line for a record, with line breaks written as "\n": "title|text|buttons|icon".
  static QString describe(const BoxRecord &record);

 signals:
  void answered(BoxRecord record);

 private:
  void poll();

  QTimer m_timer;
  QMessageBox::StandardButton m_answer;
  QList<BoxRecord> m_records;
};

// For the test build of the program: answers every box with its escape or first button and
// writes "KV_BOX title|text|buttons|icon" to standard error for each.
void installProcessBoxAnswerer();
