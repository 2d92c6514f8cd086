// Buffer files left by an earlier run: any bytes parse or fail cleanly, and every record read
// back turns into its queue item, as the buffer does when it hands records on.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <stdexcept>

#include "servicecore/arp_update.h"
#include "servicecore/network_services_constants.h"
#include "servicecore/snmp_trap.h"
#include "servicecore/syslog_message.h"
#include "servicecore/xml_log_file_parser.h"

namespace {

using namespace brellix;

class ItemMaker : public DataSubscriber {
 public:
  void onRecord(buffer_record::FieldMap fields) override {
    const auto path = buffer_record::text(fields, "object_identifier");
    // As the buffer does: a record without a valid receiver is handed to the current output.
    ReceiverId receiver{};
    try {
      receiver = buffer_record::receiverField(fields);
    } catch (const std::runtime_error&) {
      fields["uuid_0"] = buffer_record::receiverText(receiver);
    }
    if (path == constants::kSyslogRecordPath) {
      (void)syslog::SyslogMessage::fromXmlRecord(fields, 60).toXmlRecord(receiver);
    } else if (path == constants::kTrapRecordPath) {
      (void)snmp::SnmpTrap::fromXmlRecord(fields, 60).toXmlRecord(receiver);
    } else if (path == constants::kArpRecordPath) {
      (void)network::capture::ArpUpdate::fromXmlRecord(fields, 60).toXmlRecord(receiver);
    }
  }
  void onRecordQt(QtFieldMap fields) override { (void)fields.size(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ItemMaker maker;
  const auto document =
      QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<int>(size));
  for (const bool isQtMapForm : {false, true}) {
    logging::XmlLogFileParser parser;
    parser.setQtMapForm(isQtMapForm);
    for (const char* path :
         {constants::kSyslogRecordPath, constants::kTrapRecordPath, constants::kArpRecordPath}) {
      parser.subscribe(QString::fromLatin1(path), &maker);
    }
    QString error;
    (void)parser.parse(document, &error);
  }
  return 0;
}
