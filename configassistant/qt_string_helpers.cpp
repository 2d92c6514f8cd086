#include "configassistant/qt_string_helpers.h"

#include <QDate>
#include <QStringList>
#include <QTime>

#include "foundation/string_helpers.h"

namespace brellix::qt {

bool qstringEquals(const QString& a, const QString& b) {
  return a.compare(b, Qt::CaseInsensitive) == 0;
}

std::string toStdString(const QString& text) {
  if (text.isEmpty()) return {};
  const QByteArray bytes = text.toLocal8Bit();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

std::string toUtf8StdString(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

QStringList toQStringList(const std::vector<std::string>& texts) {
  QStringList list;
  for (const auto& text : texts) list.append(QString::fromStdString(text));
  return list;
}

void secureClear(QString& text) {
  // Writing through data() detaches first, so a copy shared with another QString is not the one
  // overwritten; the caller's own buffer is.
  QChar* chars = text.data();
  for (int i = 0; i < text.size(); ++i) chars[i] = QChar(0);
  text.clear();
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
