#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

class QObject;

// The Qt forms of the foundation's string helpers, for the wizard's code, which holds its texts
// as QString and converts once at each call into the shared library. Safe from any thread.
// (A namespace of their own: the host-name helper differs from the foundation's only in its
// result type.)
namespace brellix::qt {

// True when the texts are equal without regard to case.
bool qstringEquals(const QString& a, const QString& b);

// 8-bit text in the local code page (empty for an empty text), and UTF-8.
std::string toStdString(const QString& text);
std::string toUtf8StdString(const QString& text);

// The texts (UTF-8) as a list.
QStringList toQStringList(const std::vector<std::string>& texts);

// Overwrites the text's buffer with zeros, then empties the text. The buffer is wiped where it
// lies, so the copies that share it are emptied of the secret as well: use it on secrets only.
void secureClear(QString& text);

// Empties every line edit below `root`, overwriting the text of those that hide it (passwords).
void wipeLineEdits(QObject& root);

// The text before the last occurrence of the separator, searched without regard to case; the
// whole text when it does not occur.
QString leftOfLast(const QString& text, const QString& separator);

// The date formatted with the part of the pattern before its blank, a blank, and the time
// (milliseconds 0) formatted with the part after it; empty when the pattern has no blank.
QString formatDateTime(const QString& pattern, int year, int month, int day, int hour, int minute,
                       int second);

// "k1=v1;k2=v2" split into a map with lower-cased keys; only pieces with exactly one key and one
// value count; a later key replaces an earlier one.
QMap<QString, QString> splitConnectionString(const QString& text, const QString& pairSeparator,
                                             const QString& keyValueSeparator);

// This computer's name in lower case (the fully qualified one when `physical` is set); empty when
// it cannot be read.
QString getLocalHostName(bool physical);

}  // namespace brellix::qt
