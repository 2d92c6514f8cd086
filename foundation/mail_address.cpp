/*
 * Checks the texts of mail settings and words the reason for a refusal. The public functions
 * screen for blanks and control characters first, then pass the pieces to shared checks of the
 * local part, the domain or a bracketed literal. Those helpers return a bare predicate such as "is
 * empty", which the public function puts behind the quoted input to form a sentence. The first
 * problem found ends the check, so the order of the tests decides which reason the operator reads.
 */
#include "foundation/mail_address.h"

#include <arpa/inet.h>

#include <QStringList>

namespace brellix {
namespace {

// RFC 5321 bounds: a local part of 64 octets, an address of 254, a domain of 253.
constexpr int kLocalBytes = 64;
// With a local part of the full 64 bytes and the "@", this leaves 254 - 64 - 1 = 189 bytes for the
// domain.
constexpr int kAddressBytes = 254;
// Takes effect only through mailDomainProblem: a whole address of 254 bytes leaves at most 252 for
// its domain, and a server name is held to 192 before its domain check.
constexpr int kDomainBytes = 253;
constexpr int kLabelBytes = 63;

// The most the agent reads of a server name.
constexpr int kServerBytes = 192;

// The limits count encoded bytes, not QChars: "ü" is one QChar but two bytes.
int utf8Bytes(const QString& text) { return static_cast<int>(text.toUtf8().size()); }

// The characters of `text`, each whole: a QChar is half of one beyond U+FFFF.
QVector<uint> characters(const QString& text) { return text.toUcs4(); }

QString characterText(uint c) { return QString::fromUcs4(&c, 1); }

bool isControlOrFormat(uint c) {
  const auto category = QChar::category(c);
  return category == QChar::Other_Control || category == QChar::Other_Format;
}

// The text as the page shows it: control and format characters (line breaks, bidi controls) as
// \x, \u or \U escapes, so that the reason shows what was typed or pasted.
QString shown(const QString& text) {
  QString out;
  for (const uint c : characters(text)) {
    if (!isControlOrFormat(c)) {
      out += characterText(c);
    } else if (c < 0x100) {
      out += QStringLiteral("\\x%1").arg(c, 2, 16, QLatin1Char('0'));
    } else if (c < 0x10000) {
      out += QStringLiteral("\\u%1").arg(c, 4, 16, QLatin1Char('0'));
    } else {
      out += QStringLiteral("\\U%1").arg(c, 8, 16, QLatin1Char('0'));
    }
  }
  return out;
}

// Why a text with a blank or a control or format character is refused; empty when it has none.
QString blankOrControlProblem(const QString& text) {
  for (const uint c : characters(text)) {
    // Tested before the space because a tab or line break is both, and is to be reported as a
    // control character.
    if (isControlOrFormat(c)) return QStringLiteral("holds a control character");
    if (QChar::isSpace(c)) return QStringLiteral("holds a space");
  }
  return {};
}

// A character of a dot-atom (RFC 5322 atext; beyond ASCII, letters and the like as SMTPUTF8
// allows).
bool isAtext(uint c) {
  // Marks are taken as well as letters, since a letter may be written as a base character followed
  // by a combining accent.
  if (c >= 0x80) return QChar::isLetterOrNumber(c) || QChar::isMark(c);
  return QChar::isLetterOrNumber(c) || QStringLiteral("!#$%&'*+-/=?^_`{|}~").contains(QChar(c));
}

QString localPartProblem(const QString& local) {
  if (local.isEmpty()) return QStringLiteral("has nothing before the @");
  if (utf8Bytes(local) > kLocalBytes) {
    return QStringLiteral("has more than %1 bytes before the @").arg(kLocalBytes);
  }
  if (local.startsWith(QLatin1Char('.')) || local.endsWith(QLatin1Char('.')) ||
      local.contains(QStringLiteral(".."))) {
    return QStringLiteral(
        "has a dot at the start or end of the part before the @, or two in a "
        "row");
  }
  for (const uint c : characters(local)) {
    // The dot is no atext; it is let through here because the test above has already settled where
    // dots may stand. An "@" fails here too, which is how senderLocalPartProblem refuses one.
    if (c != '.' && !isAtext(c)) {
      return QStringLiteral(
                 "holds \"%1\" before the @, which an address holds only in quotes "
                 "(not taken here)")
          .arg(characterText(c));
    }
  }
  return {};
}

// Expects text that starts with "[" and has no control characters, which the callers ensure:
// inet_pton stops at a NUL and would otherwise judge only the part before it. For
// "[IPv6:2001:db8::1]" it is given "2001:db8::1".
QString literalProblem(const QString& literal) {
  const QString inner = literal.mid(1, literal.size() - 2);
  QByteArray ip;
  int family = AF_INET;
  if (inner.startsWith(QStringLiteral("IPv6:"), Qt::CaseInsensitive)) {
    family = AF_INET6;
    ip = inner.mid(5).toLatin1();
  } else {
    ip = inner.toLatin1();
  }
  // Sixteen bytes hold an IPv6 address, the larger of the two results. Only the success of the
  // conversion matters; the bytes are dropped.
  unsigned char address[16];
  if (!literal.endsWith(QLatin1Char(']')) || ::inet_pton(family, ip.constData(), address) != 1) {
    return QStringLiteral(
        "has a domain literal that is no address, such as [192.0.2.1] or "
        "[IPv6:2001:db8::1]");
  }
  return {};
}

QString domainProblem(const QString& domain) {
  if (domain.isEmpty()) return QStringLiteral("has nothing after the @");
  // A literal leaves before the label rules, which would refuse its brackets and colons.
  if (domain.startsWith(QLatin1Char('['))) return literalProblem(domain);
  if (utf8Bytes(domain) > kDomainBytes) {
    return QStringLiteral("has a domain of more than %1 bytes").arg(kDomainBytes);
  }
  // One label (localhost, a host of the local network) is a domain too: local mail takes it.
  const QStringList labels = domain.split(QLatin1Char('.'));
  for (const QString& label : labels) {
    if (label.isEmpty()) {
      return QStringLiteral("has a domain with a dot at its start or end, or two in a row");
    }
    if (utf8Bytes(label) > kLabelBytes) {
      return QStringLiteral("has a part of its domain longer than %1 bytes").arg(kLabelBytes);
    }
    if (label.startsWith(QLatin1Char('-')) || label.endsWith(QLatin1Char('-'))) {
      return QStringLiteral("has a part of its domain that starts or ends with \"-\"");
    }
    for (const uint c : characters(label)) {
      if (c != '-' && !QChar::isLetterOrNumber(c) && !QChar::isMark(c)) {
        return QStringLiteral(
                   "holds \"%1\" in its domain, which takes letters, digits, \"-\" "
                   "and dots")
            .arg(characterText(c));
      }
    }
  }
  bool isNumber = false;
  labels.last().toInt(&isNumber);
  if (isNumber) {
    return QStringLiteral(
        "has a domain that ends in a number: an address literal goes in "
        "brackets, such as [192.0.2.1]");
  }
  return {};
}

}  // namespace

QString mailAddressProblem(const QString& address) {
  const QString why = [&]() -> QString {
    if (address.isEmpty()) return QStringLiteral("is empty");
    if (QString problem = blankOrControlProblem(address); !problem.isEmpty()) return problem;
    if (utf8Bytes(address) > kAddressBytes) {
      return QStringLiteral("has more than %1 bytes").arg(kAddressBytes);
    }
    // Splitting at the last "@" leaves any other one in the local part, where the next test finds
    // it: "a@b@c" gives the local part "a@b".
    const int at = address.lastIndexOf(QLatin1Char('@'));
    if (at < 0)
      return QStringLiteral("has no @ (an address is name@domain, such as ops@example.com)");
    const QString local = address.left(at);
    if (local.contains(QLatin1Char('@'))) return QStringLiteral("has more than one @");
    if (QString problem = localPartProblem(local); !problem.isEmpty()) return problem;
    return domainProblem(address.mid(at + 1));
  }();
  if (why.isEmpty()) return {};
  // Both texts go into one arg() call, which fills the places in a single pass. With two chained
  // calls, a "%2" typed in the address would be taken for the second place.
  return QStringLiteral("\"%1\" is no mail address: it %2").arg(shown(address), why);
}

QString mailDomainProblem(const QString& domain) {
  for (const uint c : characters(domain)) {
    if (isControlOrFormat(c) || QChar::isSpace(c)) {
      return QStringLiteral("\"%1\" is no mail domain: it holds a space or a control character.")
          .arg(shown(domain));
    }
  }
  if (QString problem = domainProblem(domain); !problem.isEmpty()) {
    return QStringLiteral("\"%1\" is no mail domain: it %2.").arg(shown(domain), problem);
  }
  return {};
}

QString senderLocalPartProblem(const QString& local) {
  if (local.isEmpty()) {
    return QStringLiteral("The sender's address needs a first part, such as alerts or $HOSTNAME.");
  }
  // Comes before localPartProblem, which would also refuse a space but with the advice about
  // quotes.
  if (QString problem = blankOrControlProblem(local); !problem.isEmpty()) {
    return QStringLiteral("\"%1\" cannot stand before the @ of an address: it %2.")
        .arg(shown(local), problem);
  }
  if (QString problem = localPartProblem(local); !problem.isEmpty()) {
    return QStringLiteral("\"%1\" cannot stand before the @ of an address: it %2.")
        .arg(shown(local), problem);
  }
  return {};
}

QString mailServerProblem(const QString& host) {
  if (host.isEmpty()) return {};
  const QString why = [&]() -> QString {
    if (QString problem = blankOrControlProblem(host); !problem.isEmpty()) return problem;
    if (utf8Bytes(host) > kServerBytes) {
      return QStringLiteral("has more than %1 bytes").arg(kServerBytes);
    }
    // Here the brackets hold a plain IPv6 address without the "IPv6:" tag of a mail literal, so
    // literalProblem cannot be used.
    if (host.startsWith(QLatin1Char('['))) {
      unsigned char address[16];
      const QByteArray inner = host.mid(1, host.size() - 2).toLatin1();
      if (!host.endsWith(QLatin1Char(']')) ||
          ::inet_pton(AF_INET6, inner.constData(), address) != 1) {
        return QStringLiteral("has brackets around something that is no IPv6 address");
      }
      return {};
    }
    if (host.contains(QLatin1Char(':'))) {
      return QStringLiteral(
          "holds \":\": the port goes in the port field, and an IPv6 address in brackets, "
          "such as [2001:db8::1]");
    }
    // A trailing dot ends a fully qualified name.
    const QString name = host.endsWith(QLatin1Char('.')) ? host.chopped(1) : host;
    if (name.isEmpty()) return QStringLiteral("is only a dot");
    // Stays true only if each label is a number. "10.1" is then judged as an IPv4 address and
    // refused, while "10.example" goes on to domainProblem. An empty label is no number, so "1..2"
    // gets the message about dots.
    bool isNumbers = true;
    for (const QString& label : name.split(QLatin1Char('.'))) {
      bool isNumber = false;
      label.toUInt(&isNumber, 10);
      isNumbers = isNumbers && isNumber;
    }
    if (isNumbers) {
      unsigned char address[4];
      if (::inet_pton(AF_INET, name.toLatin1().constData(), address) != 1) {
        return QStringLiteral("is no IPv4 address (four numbers 0-255, such as 192.0.2.1)");
      }
      return {};
    }
    return domainProblem(name);
  }();
  if (why.isEmpty()) return {};
  return QStringLiteral("\"%1\" is no host name or IP address: it %2.").arg(shown(host), why);
}

QString recipientsProblem(const QString& list) {
  if (list.trimmed().isEmpty()) return QStringLiteral("Give at least one mail address.");
  // Measured on the list as given, so blanks around the entries count towards the limit.
  if (const int bytes = utf8Bytes(list); bytes > kRecipientsBytes) {
    return QStringLiteral("The recipients take at most %1 bytes; these have %2.")
        .arg(kRecipientsBytes)
        .arg(bytes);
  }
  for (QString entry : list.split(QLatin1Char(','))) {
    // Blanks and tabs around an entry are the list's, as the alert mail reads it.
    while (!entry.isEmpty() &&
           (entry.front() == QLatin1Char(' ') || entry.front() == QLatin1Char('\t'))) {
      entry.remove(0, 1);
    }
    while (!entry.isEmpty() &&
           (entry.back() == QLatin1Char(' ') || entry.back() == QLatin1Char('\t'))) {
      entry.chop(1);
    }
    if (entry.isEmpty()) {
      return QStringLiteral("An entry between commas is empty: separate addresses with one comma.");
    }
    // mailAddressProblem ends its sentence without a full stop, unlike the other public checks, so
    // it is added here. The same address given twice is accepted.
    if (QString problem = mailAddressProblem(entry); !problem.isEmpty()) return problem + '.';
  }
  return {};
}

}  // namespace brellix
