/*
 * These tests check the text helpers one by one, mostly with tables of input and expected output:
 * conversions between Qt, UTF-8 and wide strings, UUIDs, numbers and OIDs, tokens, XML escaping
 * and the expansion of environment variables. The largest part is the XML round trip, where a text
 * is escaped, parsed by three Qt readers and restored, and must come back byte for byte. The
 * tables lean towards edge cases such as empty input, bytes that are not UTF-8 and nearly valid
 * forms, since these are what the helpers must keep stable.
 */
#include "servicecore/text_utilities.h"

#include <gtest/gtest.h>

#include <QDomDocument>
#include <QXmlDefaultHandler>
#include <QXmlSimpleReader>
#include <QXmlStreamReader>
#include <boost/uuid/uuid_io.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/paths.h"
#include "testsupport/temp_dir.h"

namespace brellix {
namespace {

// Builds a string from byte values, so it can hold a zero byte, at which a plain literal would
// end, and bytes that are not valid UTF-8.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST(TextConversions, Utf8LocalAndWideForms) {
  const QString text = QString::fromUtf8("M\xC3\xA4rz");  // "März"
  EXPECT_EQ(toUtf8String(text), "M\xC3\xA4rz");
  // The umlaut is one UTF-16 unit in the QString but two bytes in UTF-8, so 4 units become 5
  // bytes.
  EXPECT_EQ(toUtf8String(text).size(), static_cast<std::size_t>(text.size()) + 1);
  // This expects the local encoding to be UTF-8; in another locale the bytes would differ.
  EXPECT_EQ(toLocal8BitString(text), "M\xC3\xA4rz");
  EXPECT_EQ(toWString(text), L"M\u00e4rz");
  // The QString holds this character as two UTF-16 units, while wchar_t has 32 bits on Linux and
  // takes it as one.
  EXPECT_EQ(toWString(QString::fromUtf8("\xF0\x9F\x98\x80")), L"\U0001F600")
      << "one character, not a surrogate pair";
  EXPECT_EQ(toUtf8String(QString()), "");
  EXPECT_TRUE(toWString(QString()).empty());
}

TEST(TextConversions, RemoveLineEndingTakesOneEnding) {
  // "\r\n" counts as one ending and goes as a whole, but "\n\r" is two endings, of which only the
  // last is taken.
  const std::vector<std::pair<QString, QString>> cases = {
      {"abc\r\n", "abc"},         {"abc\n", "abc"}, {"abc\r", "abc"}, {"abc\n\r", "abc\n"},
      {"abc\r\n\r\n", "abc\r\n"}, {"abc", "abc"},   {"", ""},         {"\n", ""},
  };
  for (const auto& [in, expected] : cases) {
    SCOPED_TRACE(in.toStdString());
    EXPECT_EQ(removeLineEnding(in), expected);
  }
}

TEST(Uuids, TextFormRoundTripsAndParserAcceptsTheDocumentedForms) {
  const boost::uuids::uuid id = newUuid();
  EXPECT_EQ(id.version(), boost::uuids::uuid::version_random_number_based);
  const QString text = uuidToQString(id);
  // 32 hexadecimal digits and 4 hyphens, without braces.
  EXPECT_EQ(text.size(), 36);
  EXPECT_EQ(text, text.toLower());
  EXPECT_EQ(uuidFromQString(text), id);
  EXPECT_NE(newUuid(), id);

  const std::string canonical = "0123abcd-4567-89ab-cdef-0123456789ab";
  for (const char* accepted :
       {"0123abcd-4567-89ab-cdef-0123456789ab", "0123ABCD-4567-89AB-CDEF-0123456789AB",
        "{0123abcd-4567-89ab-cdef-0123456789ab}", "0123abcd456789abcdef0123456789ab",
        "{0123abcd456789abcdef0123456789ab}"}) {
    SCOPED_TRACE(accepted);
    EXPECT_EQ(boost::uuids::to_string(uuidFromQString(accepted)), canonical);
  }
  // Hyphens must be all present or all absent, braces must come in pairs, and spaces are not
  // trimmed. One digit too few, one too many or a letter past f is refused as well.
  for (const char* rejected :
       {"", "0123abcd-4567-89ab-cdef-0123456789a", "0123abcd-4567-89ab-cdef-0123456789abc",
        "0123abcd-456789ab-cdef-0123456789ab", "{0123abcd-4567-89ab-cdef-0123456789ab",
        "0123abcd-4567-89ab-cdef-0123456789ag", " 0123abcd-4567-89ab-cdef-0123456789ab"}) {
    SCOPED_TRACE(rejected);
    try {
      (void)uuidFromQString(rejected);
      // Reached only if the call returned without throwing. ADD_FAILURE does not throw, so the
      // loop goes on to the other texts.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "invalid uuid string");
    }
  }
}

TEST(NumberTexts, HexStringJoinsUpperCasePairs) {
  const std::uint8_t data[] = {0x01, 0xAB, 0xFF, 0x00};
  EXPECT_EQ(toHexString(data, 3), "01:AB:FF");
  EXPECT_EQ(toHexString(data, 4), "01:AB:FF:00");
  EXPECT_EQ(toHexString(data, 1), "01");
  EXPECT_EQ(toHexString(data, 0), "");
  // A null pointer gives an empty text even with a length above 0, so nothing is read through it.
  EXPECT_EQ(toHexString(nullptr, 5), "");
}

TEST(Texts, StripLeadingRemovesRepeatedPrefixes) {
  struct Case {
    std::string text, prefix, expected;
  };
  // Whole prefixes are removed until none is left at the start, so "aba" loses one "ab" and keeps
  // its "a". An empty prefix matches everywhere and must change nothing; taken as a match it would
  // repeat without end.
  const std::vector<Case> cases = {
      {"...1.3.6", ".", "1.3.6"},
      {"abab-x", "ab", "-x"},
      {"aba", "ab", "a"},
      {"x", "", "x"},
      {"", ".", ""},
      {"..", ".", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.prefix);
    std::string text = c.text;
    stripLeading(text, c.prefix);
    EXPECT_EQ(text, c.expected);
  }
}

TEST(Texts, ReplacePenultimateToken) {
  struct Case {
    std::string text, separator, match, replacement, expected;
  };
  // The token before the last is replaced only if a separator stands in front of it: "0.1" stays,
  // ".0.1" becomes ".6.1". An empty last token still counts, so in "1.0." the 0 is the one before
  // it. Tokens are compared as text, so "00" is not "0", and an empty match or replacement leaves
  // the text alone.
  const std::vector<Case> cases = {
      {"1.3.6.1.4.1.9.0.1", ".", "0", "6", "1.3.6.1.4.1.9.6.1"},
      {"1.3.6.1.4.1.9.1.1", ".", "0", "6", "1.3.6.1.4.1.9.1.1"},
      {"0.1", ".", "0", "6", "0.1"},
      {".0.1", ".", "0", "6", ".6.1"},
      {"1.00.1", ".", "0", "6", "1.00.1"},
      {"1.0.1", ".", "", "6", "1.0.1"},
      {"1.0.1", ".", "0", "", "1.0.1"},
      {"1..1", ".", "0", "6", "1..1"},
      {"a::b::c", "::", "b", "x", "a::x::c"},
      {"1.0.", ".", "0", "6", "1.6."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(replacePenultimateToken(c.text, c.separator, c.match, c.replacement), c.expected);
  }
}

TEST(Utf8, ValidityFollowsRfc3629) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii", true},
      {"M\xC3\xA4rz", true},
      {"\xE2\x82\xAC", true},                    // euro sign
      {"\xF0\x9F\x98\x80", true},                // emoji
      {"\xF4\x8F\xBF\xBF", true},                // U+10FFFF
      {bytes({0xC0, 0x80}), false},              // overlong zero
      {bytes({0xE0, 0x80, 0x80}), false},        // overlong three-byte form
      {bytes({0xF0, 0x80, 0x80, 0x80}), false},  // overlong four-byte form
      {bytes({0xED, 0xA0, 0x80}), false},        // surrogate
      {bytes({0xF4, 0x90, 0x80, 0x80}), false},  // above U+10FFFF
      {bytes({0xC3}), false},                    // truncated
      {bytes({0xE2, 0x82}), false},              // truncated
      {bytes({0x80}), false},                    // lone continuation byte
      {bytes({0xFF}), false},
      {bytes({0xC3, 0x41}), false},  // continuation missing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toHexString(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size()));
    // The text goes in as a C string, which ends at its first zero byte; none of the cases
    // contains one.
    EXPECT_EQ(isValidUtf8(c.text.c_str()), c.valid);
  }
  // Null counts as valid, just as the empty text does.
  EXPECT_TRUE(isValidUtf8(nullptr));
}

TEST(XmlEscape, EscapesMarkupAndKeepsLiteralEntities) {
  // Every "&" is escaped, even one that already starts an entity, because otherwise a literal
  // "&amp;" would read back as "&". Tab, CR and LF become character references, since an XML
  // parser turns them into spaces in attributes and joins CR LF into LF. Bytes that XML or UTF-8
  // does not allow become U+F700 plus the byte: 0x01 gives U+F701, 0xFF gives U+F7FF.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a<b & \"c\"", "a&lt;b &amp; &quot;c&quot;"},
      {"&amp;", "&amp;amp;"},
      {"&lt;", "&amp;lt;"},
      {"it's > 3", "it&apos;s &gt; 3"},
      {"tab\there\r\n", "tab&#9;here&#13;&#10;"},
      {"M\xC3\xA4rz", "M\xC3\xA4rz"},
      {"", ""},
      {bytes({'a', 0x01, 'b'}),
       "a\xEF\x9C\x81"
       "b"},                            // U+F701
      {bytes({0xFF}), "\xEF\x9F\xBF"},  // U+F7FF
  };
  for (const auto& [in, expected] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(xmlEscape(in), expected);
  }
}

// The SAX reader the buffer files are read back with is deprecated in Qt 5.15 but still the one
// in use, so the round trip goes through it too.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED
class CollectingHandler : public QXmlDefaultHandler {
 public:
  bool startElement(const QString&, const QString& localName, const QString&,
                    const QXmlAttributes& attributes) override {
    if (localName == QLatin1String("m")) attribute = attributes.value(QStringLiteral("v"));
    return true;
  }
  bool characters(const QString& text) override {
    // A SAX reader may hand over one element's text in several pieces, for instance around
    // entities, so the pieces are joined; assigning would keep just the last.
    characterData += text;
    return true;
  }
  QString attribute;
  QString characterData;
};

bool readWithSax(const std::string& document, QString& attribute, QString& characterData,
                 QString& error) {
  QXmlInputSource source;
  source.setData(QByteArray::fromStdString(document));
  QXmlSimpleReader reader;
  CollectingHandler handler;
  reader.setContentHandler(&handler);
  reader.setErrorHandler(&handler);
  if (!reader.parse(&source)) {
    // The output strings are set only on success; on failure the caller gets the error text and
    // must not use them.
    error = handler.errorString();
    return false;
  }
  attribute = handler.attribute;
  characterData = handler.characterData;
  return true;
}
QT_WARNING_POP

// What an XML buffer record goes through: escaped into character data and into an attribute,
// parsed by Qt's readers, then restored.
std::vector<std::string> roundTrips(const std::string& text) {
  // The same escaped text goes into both places, so it has to survive the stricter rules of
  // attributes as well as those of character data.
  const std::string escaped = xmlEscape(text);
  const std::string document =
      "<?xml version=\"1.0\" ?>\r\n<r><m v=\"" + escaped + "\">" + escaped + "</m></r>\r\n";
  std::vector<std::string> results;

  QXmlStreamReader reader(QByteArray::fromStdString(document));
  while (!reader.atEnd()) {
    if (reader.readNext() == QXmlStreamReader::StartElement &&
        reader.name() == QLatin1String("m")) {
      // The attribute is read first because readElementText moves the reader on to the element's
      // end tag, where there are no attributes.
      results.push_back(restoreXmlEscapedText(
          toUtf8String(reader.attributes().value(QLatin1String("v")).toString())));
      results.push_back(restoreXmlEscapedText(toUtf8String(reader.readElementText())));
    }
  }
  // A parse error also makes atEnd true, so the loop ends the same way for a broken document and a
  // complete one; only this check tells them apart.
  if (reader.hasError()) {
    ADD_FAILURE() << "stream reader: " << reader.errorString().toStdString() << " in " << document;
  }

  QDomDocument dom;
  QString error;
  if (!dom.setContent(QByteArray::fromStdString(document), &error)) {
    ADD_FAILURE() << "DOM reader: " << error.toStdString() << " in " << document;
  } else {
    const QDomElement m = dom.documentElement().firstChildElement("m");
    results.push_back(restoreXmlEscapedText(toUtf8String(m.attribute("v"))));
    results.push_back(restoreXmlEscapedText(toUtf8String(m.text())));
  }

  QString attribute, characterData;
  if (!readWithSax(document, attribute, characterData, error)) {
    ADD_FAILURE() << "SAX reader: " << error.toStdString() << " in " << document;
  } else {
    // With these two there are six results: attribute and text from each of the three readers. A
    // reader that fails adds a test failure and leaves its results out.
    results.push_back(restoreXmlEscapedText(toUtf8String(attribute)));
    results.push_back(restoreXmlEscapedText(toUtf8String(characterData)));
  }
  return results;
}

TEST(XmlEscape, EveryTextReadsBackUnchangedThroughQtReaders) {
  std::string allBytes;
  // The counter is an int because a char could not reach 256; the text then holds each byte value
  // once, from zero up.
  for (int b = 0; b < 256; ++b) allBytes += static_cast<char>(b);
  // Some texts already contain U+F700 or U+F7FF, the characters used for escaped bytes. They must
  // come back as these characters and not as the single bytes 0x00 and 0xFF, so the escaping has
  // to mark its own characters too.
  const std::vector<std::string> texts = {
      "&amp;",
      "&lt;&gt;&quot;&apos;&#9;",
      "a<b & \"c\" 'd' >",
      "line one\r\nline two\rthree\nfour\tfive  six ",
      "M\xC3\xA4rz \xE2\x82\xAC \xF0\x9F\x98\x80",
      bytes({'x', 0x00, 0x01, 0x08, 0x0B, 0x0C, 0x1F, 0x7F, 'y'}),
      bytes({0xC0, 0x80, 0xED, 0xA0, 0x80, 0xFF, 'z'}),
      "\xEF\xBF\xBE\xEF\xBF\xBF",   // U+FFFE, U+FFFF
      "\xEF\x9C\x80 \xEF\x9F\xBF",  // the private-use escapes themselves
      "]]> <![CDATA[",
      allBytes,
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(toHexString(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    const std::vector<std::string> results = roundTrips(text);
    // Checked before comparing, so that a reader that gave nothing cannot pass unnoticed with
    // fewer results.
    ASSERT_EQ(results.size(), 6u);
    for (const auto& result : results) EXPECT_EQ(result, text);
  }
}

TEST(Tokenizer, SplitsForwardsAndBackwards) {
  struct Case {
    std::string text, separator;
    bool backward;
    std::vector<std::string> tokens;
  };
  // Empty tokens are skipped at the start, in the middle and at the end: "a,,b," gives a and b. A
  // backslash before the separator keeps it in the token and is itself dropped. Backwards, the
  // tokens come in reverse order, but each one reads as usual.
  const std::vector<Case> cases = {
      {"a,,b,", ",", false, {"a", "b"}},
      {"a\\.b.c", ".", false, {"a.b", "c"}},
      {"1.3.6.1", ".", true, {"1", "6", "3", "1"}},
      {".1.3.6.1", ".", false, {"1", "3", "6", "1"}},
      {"a::b::::c", "::", false, {"a", "b", "c"}},
      {"", ",", false, {}},
      {"single", ",", false, {"single"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + (c.backward ? " backward" : " forward"));
    Tokenizer tokenizer(c.text, c.separator, c.backward);
    std::vector<std::string> tokens;
    // The direction given to the constructor and the method called must agree, so both come from
    // the same flag.
    while (c.backward ? tokenizer.previousToken() : tokenizer.nextToken()) {
      tokens.push_back(tokenizer.token());
    }
    EXPECT_EQ(tokens, c.tokens);
    if (!c.backward) {
      EXPECT_EQ(split(c.separator, c.text), c.tokens);
    }
  }
}

TEST(NumberTexts, NetworkServicesNamesOfTheFoundationHelpers) {
  EXPECT_EQ(formatInt(-12), "-12");
  EXPECT_EQ(intToWString(-12), L"-12");
  EXPECT_EQ(uintToDecimal(4294967295u), "4294967295");
  EXPECT_EQ(toUpper("abc\xC3\xA4z"), "ABC\xC3\xA4Z") << "only ASCII letters change";
  EXPECT_EQ(toLower("ABC\xC3\x84Z"), "abc\xC3\x84z");
  EXPECT_EQ(newUuid().version(), boost::uuids::uuid::version_random_number_based);

  struct Case {
    std::string text;
    bool integer;
  };
  // A minus sign is allowed once, at the front, and needs a digit after it.
  for (const Case& c : std::vector<Case>{
           {"-12", true}, {"0", true}, {"", false}, {"-", false}, {"--1", false}, {"1-2", false}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isInteger(c.text), c.integer);
  }
  // The text is lowered before it is compared but the pattern is not, so callers have to pass
  // patterns in lower case: a capital letter in one can never match.
  EXPECT_TRUE(wildcardMatch("SERVER01.corp", "server*.corp"));
  EXPECT_FALSE(wildcardMatch("SERVER.1", "server??")) << "\"?\" does not match \".\"";
  EXPECT_FALSE(wildcardMatch("abc", "ABC")) << "the pattern is not lowered";
}

TEST(NumberTexts, NumericOids) {
  struct Case {
    std::string text;
    bool numeric;
  };
  // At least three numbers are needed, so "1.3" is refused although it is a well-formed OID; one
  // leading dot is allowed.
  const std::vector<Case> cases = {
      {"1.3.6", true}, {".1.3.6.1", true}, {"1.3.6.1.4.1.9.0.1", true},
      {"1.3", false},  {"1.3.x", false},   {"iso.3.6", false},
      {"", false},     {"1", false},       {"sysUpTime.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isNumericOid(c.text), c.numeric);
  }
}

TEST(EnvironmentExpansion, ProductPathsLandUnderTheRootInBothForms) {
  testsupport::TempRoot root;
  // The reset follows the new temporary root and is repeated at the end, so that a root worked out
  // earlier is not used here and this one is not used afterwards.
  paths::resetCorvaneRoot();
  testsupport::ScopedEnv variable("CV_TEXT_UTILITIES_TEST", "v\xC3\xA4lue");
  const std::string narrow =
      expandEnvironmentStringsA("%SYSTEMROOT%\\SYSTEM32\\corvane\\temp\\x.xml");
  // The whole Windows folder is mapped to the product's temp folder, with its backslashes gone.
  // The wide form below spells the variable and the folders in other letter cases and must still
  // give the same path.
  EXPECT_EQ(narrow, (paths::productTempFolder() / "x.xml").string());
  EXPECT_EQ(
      expandEnvironmentStrings(QString::fromUtf8("%SystemRoot%\\system32\\Corvane\\temp\\x.xml")),
      QString::fromStdString(narrow));
  EXPECT_EQ(expandEnvironmentStrings("a %CV_TEXT_UTILITIES_TEST% b"),
            QString::fromUtf8("a v\xC3\xA4lue b"));
  // An unknown variable stays in the text with its percent signs, as Windows leaves it, instead of
  // becoming empty.
  EXPECT_EQ(expandEnvironmentStringsA("%NO_SUCH_VARIABLE_HERE%"), "%NO_SUCH_VARIABLE_HERE%");
  paths::resetCorvaneRoot();
}

}  // namespace
}  // namespace brellix
