// The box answerer of the test builds of the program (update_boxtest, update_loopprobe): it
// installs itself when the application object is made, so the shipped main stays the same
// in every build. Link this file into the program itself; from a static library the linker
// would drop it, since nothing refers to it.
//
// It answers every box with its escape or first button, or as KV_BOX_ANSWERS
// ("Title=Button;...") and KV_BOX_DELAY_MS say, once the file that KV_BOX_WAIT_FOR names
// exists (when it is set), and writes "KV_BOX title|text|buttons|icon" to standard error for
// each. KV_BOX_CLOSE ("Title;...") closes the windows once such a box
// is answered. With KV_BOX_DETAILS set, each box line is followed by "KV_DETAILS <text>",
// the details view as it stands (line breaks as "\n"), and the program's end by
// "KV_DETAILS_END <text>".
#include <QApplication>
#include <QTextEdit>

#include <cstdio>

#include "boxanswerer.h"

namespace {
// The window's details view, the one text edit of that name.
QString detailsText() {
  for (QWidget* widget : QApplication::allWidgets()) {
    auto* edit = qobject_cast<QTextEdit*>(widget);
    if (edit && edit->objectName() == QLatin1String("outputTextEdit")) {
      QString text = edit->toPlainText();
      text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
      return text;
    }
  }
  return QString();
}

void printDetails(const char* tag) {
  std::fprintf(stderr, "%s %s\n", tag, detailsText().toUtf8().constData());
  std::fflush(stderr);
}

void installProcessBoxAnswerer() {
  auto* answerer = new BoxAnswerer(QMessageBox::NoButton, qApp);
  answerer->configure(qEnvironmentVariable("KV_BOX_ANSWERS"),
                      qEnvironmentVariable("KV_BOX_DELAY_MS"));
  answerer->setWaitFor(qEnvironmentVariable("KV_BOX_WAIT_FOR"));
  answerer->setCloseAfter(
      qEnvironmentVariable("KV_BOX_CLOSE").split(QLatin1Char(';'), Qt::SkipEmptyParts));
  const bool details = !qEnvironmentVariableIsEmpty("KV_BOX_DETAILS");
  QObject::connect(answerer, &BoxAnswerer::answered, [details](const BoxRecord& record) {
    std::fprintf(stderr, "KV_BOX %s\n", BoxAnswerer::describe(record).toUtf8().constData());
    std::fflush(stderr);
    if (details) printDetails("KV_DETAILS");
  });
  if (details) {
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] { printDetails("KV_DETAILS_END"); });
  }
}
}  // namespace

Q_COREAPP_STARTUP_FUNCTION(installProcessBoxAnswerer)
