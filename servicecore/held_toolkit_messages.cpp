#include "servicecore/held_toolkit_messages.h"

#include <QString>
#include <QtGlobal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/command_line.h"

namespace brellix {

namespace {

struct HeldMessage {
  QtMsgType type;
  QString file;
  QString function;
  QByteArray category;
  int line;
  QString text;
};

// Qt takes a plain function as its handler, so what it holds lives here. `previous` is never
// null: Qt hands out its default handler when no other was installed. Qt's own threads (the X11
// event reader) may report while the application is built.
struct Holder {
  std::mutex mutex;
  // Guarded by mutex:
  QtMessageHandler previous = nullptr;
  bool isHolding = false;
  std::string program;
  std::vector<HeldMessage> held;
};

Holder& holder() {
  static Holder instance;
  return instance;
}

void passOn(const std::vector<HeldMessage>& messages) {
  for (const HeldMessage& m : messages) {
    const QByteArray file = m.file.toUtf8();
    const QByteArray function = m.function.toUtf8();
    const QMessageLogContext context(file.constData(), m.line, function.constData(),
                                     m.category.constData());
    qt_message_output(m.type, context, m.text);
  }
}

void holdMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  Holder& h = holder();
  std::unique_lock lock(h.mutex);
  if (type != QtFatalMsg) {
    h.held.push_back({type, QString::fromUtf8(context.file), QString::fromUtf8(context.function),
                      QByteArray(context.category), context.line, text});
    return;
  }
  // Qt aborts right after a fatal message: it and what led to it must be seen first. While the
  // application is being built that is a toolkit that cannot start here, no fault to dump.
  qInstallMessageHandler(h.previous);
  h.isHolding = false;
  const std::vector<HeldMessage> held = std::exchange(h.held, {});
  const QtMessageHandler previous = h.previous;
  const std::string program = h.program;
  lock.unlock();
  passOn(held);
  previous(type, context, text);
  std::_Exit(platform::command_line::reportNoToolkit(program));
}

}  // namespace

HeldToolkitMessages::HeldToolkitMessages(std::string_view program) {
  Holder& h = holder();
  std::scoped_lock lock(h.mutex);
  h.held.clear();
  h.program = program;
  h.previous = qInstallMessageHandler(&holdMessage);
  h.isHolding = true;
}

HeldToolkitMessages::~HeldToolkitMessages() {
  Holder& h = holder();
  std::scoped_lock lock(h.mutex);
  if (h.isHolding) qInstallMessageHandler(h.previous);
  h.isHolding = false;
  h.held.clear();
}

void HeldToolkitMessages::release() {
  Holder& h = holder();
  std::vector<HeldMessage> held;
  {
    std::scoped_lock lock(h.mutex);
    if (!h.isHolding) return;
    qInstallMessageHandler(h.previous);
    h.isHolding = false;
    held = std::exchange(h.held, {});
  }
  // Passed on outside the lock: the handler may report again.
  passOn(held);
}

}  // namespace brellix
