#include "configassistant/background_connect.h"

#include <QEventLoop>
#include <QMetaObject>
#include <thread>

#include "database/database.h"

namespace brellix::wizard {

bool connectInBackground(sql::Database& database) {
  QEventLoop loop;
  bool isConnected = false;
  std::jthread worker([&] {
    isConnected = database.connect();
    // Posted: it reaches the loop even when the connect ended before the loop began.
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  worker.join();
  return isConnected;
}

}  // namespace brellix::wizard
