#pragma once

#include <QString>

namespace brellix {

// Checks of the mail settings of an e-mail action (the wizard's fields, the self-check's look at
// the stored actions), as the mail code reads them:
// an address is local@domain (a dot-atom before the "@"; after it a domain name, of one label such
// as localhost or more, or a bracketed address literal such as [192.0.2.1] or [IPv6:2001:db8::1]),
// without spaces or control characters. Each returns the reason a text is refused, in words for the
// operator (control and bidi characters shown escaped), or an empty string when it is taken. Pure
// functions; any thread.

// One address.
QString mailAddressProblem(const QString& address);

// The domain of an address (what follows its "@").
QString mailDomainProblem(const QString& domain);

// The part of the sender's address before its "@" (also its display name).
QString senderLocalPartProblem(const QString& local);

// The SMTP server: empty (the mail exchanger of the recipients' domain is used), a host name, an
// IPv4 address or a bracketed IPv6 address, such as [2001:db8::1]; the port has a field of its
// own. At most 192 bytes, the most the agent reads.
QString mailServerProblem(const QString& host);

// The recipients: one address or several separated by commas, blanks around each (the alert mail
// splits the list so), at most kRecipientsBytes bytes in UTF-8 (the most the mail code reads).
inline constexpr int kRecipientsBytes = 512;
QString recipientsProblem(const QString& list);

}  // namespace brellix
