// Buffer files left by an earlier run: any bytes parse or fail cleanly, and every record read
// back turns into its queue item, as the buffer does when it hands records on; the reader takes
// any bytes as a file of each kind of name: one that carries a salt (as this version names its
// files: the seeds of that layout are framed under kSalt) and one without (the version before,
// and the older layout without frames).
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "servicecore/arp_update.h"
#include "servicecore/buffer_file.h"
#include "servicecore/buffer_record.h"
#include "servicecore/buffer_record_reader.h"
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

// The salt the seeds of this version's layout are framed under.
constexpr std::uint64_t kSalt = 0x5eed5a175eed5a17ULL;

// The bytes as a buffer file named `name` in a private folder of this run, read back record by
// record.
void readAsFile(const uint8_t* data, size_t size, const std::string& name, ItemMaker& maker) {
  // Made once, and removed with what is in it when the run ends.
  static const struct Folder {
    Folder() {
      char name[] = "/tmp/buffer-file-fuzz-XXXXXX";
      if (const char* made = ::mkdtemp(name)) path = made;
    }
    ~Folder() {
      std::error_code ignored;
      if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string path;
  } folder;
  if (folder.path.empty()) return;
  const std::string path = folder.path + "/" + name;
  {
    logging::BufferFile file;
    if (!file.open(path, true) ||
        !file.writeAt(0, std::string_view(reinterpret_cast<const char*>(data), size))) {
      return;
    }
  }
  logging::BufferFile file;
  if (!file.openForReading(path)) return;
  logging::BufferRecordReader reader(file, {QString::fromLatin1(constants::kSyslogRecordPath),
                                            QString::fromLatin1(constants::kTrapRecordPath),
                                            QString::fromLatin1(constants::kArpRecordPath)});
  std::vector<logging::BufferRecordReader::Record> records;
  for (;;) {
    records.clear();
    const auto step = reader.read(64, records);
    for (auto& record : records) maker.onRecord(std::move(record.fields));
    if (step != logging::BufferRecordReader::Step::More) break;
  }
}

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
  readAsFile(data, size, "cv_networkservices_backup_fuzz.xml", maker);
  readAsFile(data, size, buffer_record::saltedName("cv_networkservices_backup_fuzz.xml", kSalt),
             maker);
  return 0;
}
