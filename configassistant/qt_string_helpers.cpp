#include "configassistant/qt_string_helpers.h"

#include <QDate>
#include <QLineEdit>
#include <QStringList>
#include <QTime>

#include "foundation/string_helpers.h"
#include "platform/wipe.h"

namespace brellix::qt {

bool qstringEquals(const QString& a, const QString& b) {
  return a.compare(b, Qt::CaseInsensitive) == 0;
}

std::string toStdString(const QString& text) {
  if (text.isEmpty()) return {};
  QByteArray bytes = text.toLocal8Bit();
  std::string result(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  platform::wipeBytes(bytes.data(), static_cast<std::size_t>(bytes.size()));
  return result;
}

std::string toUtf8StdString(const QString& text) {
  QByteArray bytes = text.toUtf8();
  std::string result(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  // The text may be a password: the array goes back to the heap empty. It is this function's
  // own, so writing through data() does not copy it.
  platform::wipeBytes(bytes.data(), static_cast<std::size_t>(bytes.size()));
  return result;
}

QStringList toQStringList(const std::vector<std::string>& texts) {
  QStringList list;
  for (const auto& text : texts) list.append(QString::fromStdString(text));
  return list;
}

void secureClear(QString& text) {
  // Overwrites the buffer in place, without detaching: every QString sharing it (the widget's,
  // a getter's copy) loses the secret too, and no unwiped copy is left behind by a detach. Text
  // in read-only data (a literal) or borrowed through fromRawData is not ours to write.
  QString::DataPtr& data = text.data_ptr();
  if (data->alloc != 0 && !data->ref.isStatic()) {
    platform::wipeChars(reinterpret_cast<char16_t*>(data->data()), data->alloc, u'\0');
  }
  text.clear();
}

void wipeLineEdits(QObject& root) {
  for (QLineEdit* edit : root.findChildren<QLineEdit*>()) {
    if (edit->echoMode() != QLineEdit::Normal) {
      // text() shares the edit's own buffer, so wiping it wipes what the edit holds. Only
      // secrets: other texts share their buffers with values that must stay (a server name).
      QString text = edit->text();
      secureClear(text);
    }
    edit->clear();
  }
}

QString leftOfLast(const QString& text, const QString& separator) {
  const int at = text.lastIndexOf(separator, -1, Qt::CaseInsensitive);
  return at < 0 ? text : text.left(at);
}

QString formatDateTime(const QString& pattern, int year, int month, int day, int hour, int minute,
                       int second) {
  const int blank = pattern.indexOf(QLatin1Char(' '));
  if (blank < 0) return {};
  const QDate date(year, month, day);
  const QTime time(hour, minute, second, 0);
  return date.toString(pattern.left(blank)) + QLatin1Char(' ') +
         time.toString(pattern.mid(blank + 1));
}

QMap<QString, QString> splitConnectionString(const QString& text, const QString& pairSeparator,
                                             const QString& keyValueSeparator) {
  QMap<QString, QString> entries;
  for (const QString& piece : text.split(pairSeparator, Qt::KeepEmptyParts)) {
    const QStringList parts = piece.split(keyValueSeparator, Qt::KeepEmptyParts);
    if (parts.size() == 2) entries.insert(parts[0].toLower(), parts[1]);
  }
  return entries;
}

QString getLocalHostName(bool physical) {
  return QString::fromStdString(brellix::getLocalHostName(physical));
}

}  // namespace brellix::qt
