/*
 * Turns performance alerts into event log records. flushAlerts picks an event id for each alert of
 * a collection, and logAlert then asks layoutFor which text goes to which numbered string, fills
 * the texts from itemTexts, adds a chart image when wanted and reports the event. The writer is
 * filled in steps before report, so the strings and image of one record must not mix with those of
 * another; flushAlerts holds the lock for that reason.
 */
#include "performance/event_logger.h"

#include <cmath>
#include <ctime>
#include <sstream>

#include "foundation/string_helpers.h"
#include "foundation/string_utilities.h"
#include "foundation/unix_time.h"
#include "performance/performance_chart.h"
#include "performance/performance_counter_collection.h"
#include "performance/statistics.h"
#include "servicecore/logging.h"
#include "servicecore/text_utilities.h"

namespace brellix::corvane::performance {
namespace {

using system::performance::PerformanceDataUnion;

// A default stream prints doubles with six significant digits, so 1234567.0 becomes "1.23457e+06".
template <typename T>
std::wstring streamed(T value) {
  std::wostringstream out;
  out << value;
  return out.str();
}

// Items of the insertion layout.
enum Item : int {
  kPackageAndName = 0,
  kPath = 1,
  kInstance = 2,
  kFilterText = 3,
  kHighThreshold = 4,
  kLowThreshold = 5,
  kMinimum = 6,
  kAverage = 7,
  kMaximum = 8,
  kLink = 9,
  kTopCount = 10,
  kTopList = 11,
  kLeakWindow = 12,
  kFirstPeriodAverage = 13,
  kLastPeriodAverage = 14,
  kGrowthPerPeriod = 15,
  kRisingPeriods = 16,
  kRisingShare = 17,
  kComputer = 18,
};

// A value as the record shows it: doubles for floating-point counters, rounded whole numbers
// otherwise. A double that went negative (a combined counter) keeps its sign.
std::wstring valueText(const PerformanceDataUnion& value, bool isFloat) {
  if (isFloat) return streamed(value.asDouble());
  if (value.tag() == PerformanceDataUnion::kDouble) {
    const double x = value.asDouble();
    // Infinity and NaN have no integer value, and casting them would be undefined, so they are
    // printed as they are.
    if (!std::isfinite(x)) return streamed(x);
    // Halves round upwards: 2.5 gives 3 and -2.5 gives -2.
    return streamed(static_cast<long long>(std::floor(x + 0.5)));
  }
  return streamed(value.asUInt64());
}

// Wraps a plain double so that averages and thresholds follow the same rounding rule as counter
// values.
std::wstring valueText(double value, bool isFloat) {
  PerformanceDataUnion union_;
  union_.setDouble(value);
  return valueText(union_, isFloat);
}

std::string percentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte is taken as unsigned because a negative char would be out of range for isalnum and
  // for the index into kHex. A blank (0x20) becomes "%20", and a multi-byte character is encoded
  // byte by byte.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Positions of a threshold layout: the path first, the instance second when there is one, then
// the listed items in order.
EventLogger::InsertionLayout thresholdLayout(bool hasInstance, std::initializer_list<int> items) {
  EventLogger::InsertionLayout layout;
  layout.fill(-1);
  layout[kPath] = 1;
  std::int16_t next = 2;
  // An instance shifts the items that follow: for {kHighThreshold, kLink} the strings are 3 and 4
  // with an instance, 2 and 3 without.
  if (hasInstance) layout[kInstance] = next++;
  for (int item : items) layout[item] = next++;
  return layout;
}

// Numbers the items from 1 in the order given, with no place reserved for the path or the
// instance.
EventLogger::InsertionLayout fixedLayout(std::initializer_list<int> items) {
  EventLogger::InsertionLayout layout;
  layout.fill(-1);
  std::int16_t next = 1;
  for (int item : items) layout[item] = next++;
  return layout;
}

}  // namespace

std::wstring intToWideString(std::int32_t value) { return streamed(value); }
std::wstring unsignedToWideString(std::uint32_t value) { return streamed(value); }
std::wstring doubleToWideString(double value) { return streamed(value); }
std::wstring uint64ToWideString(std::uint64_t value) { return streamed(value); }
std::wstring shortToWideString(std::int16_t value) { return streamed(value); }

// Without a writer the logger makes its own; otherwise it takes over the one passed in.
EventLogger::EventLogger(std::string computerName, std::string webAddress,
                         std::unique_ptr<logging::Logging> writer)
    : writer_(writer ? std::move(writer)
                     : std::make_unique<logging::Logging>(L"Corvane", kCategory)),
      computerName_(std::move(computerName)),
      webAddress_(std::move(webAddress)),
      clock_(&brellix::secondsSince1970) {}

EventLogger::~EventLogger() = default;

// The result refers either to the argument or to the member, so it must not be kept longer than
// the argument lives.
const std::string& EventLogger::computerFor(const std::string& snmpComputer) const {
  return snmpComputer.empty() ? computerName_ : snmpComputer;
}

void EventLogger::flushAlerts(PerformanceCounterCVCollection& collection, std::int32_t seconds) {
  // Calls that come too early return without touching the collection, so its alerts wait for a
  // later call.
  if (clock_() - lastFlush_ < seconds) return;
  // logAlert takes no lock itself, so the lock is held here across the whole batch.
  std::scoped_lock lock(lock_);
  for (const PerformanceAlertData& record : collection.getAlerts()) {
    logAlert(getEventId(record.state, record.kind, record.identity.hasInstances(),
                        record.alertSettings.alertType),
             record);
  }
  // The clock is read again after writing, so the next interval counts from the end of this flush.
  lastFlush_ = clock_();
}

// An id is a base for the alert type, plus 1 when the counter has instances, plus 50 when the
// alert is cleared. Type 3 with instances and cleared gives 12120 + 1 + 50 = 12171. Leak alerts
// add 2 instead of 50 when cleared: 12174 becomes 12176. An unknown kind or type gives 0.
std::uint32_t EventLogger::getEventId(std::int32_t state, std::int16_t kind, bool hasInstances,
                                      std::int16_t alertType) {
  const std::uint32_t h = hasInstances ? 1 : 0;
  if (kind == PerformanceAlertData::kThreshold) {
    // A vanished instance has one id whatever the alert type, so it is decided before the type is
    // looked at.
    if (state == PerformanceAlertData::kInstanceGone) return 12156;
    std::uint32_t base = 0;
    switch (alertType) {
      case 0:
        base = 12100;
        break;
      case 1:
        base = 12102;
        break;
      case 2:
        base = 12104;
        break;
      case 3:
        base = 12120;
        break;
      case 4:
        base = 12122;
        break;
      default:
        return 0;
    }
    return state == PerformanceAlertData::kCleared ? base + h + 50 : base + h;
  }
  if (kind == PerformanceAlertData::kLeak) {
    return state == PerformanceAlertData::kCleared ? 12176 + h : 12174 + h;
  }
  return 0;
}

// The order of items in these lists decides the string numbers, so moving or inserting one shifts
// those after it for the whole group of ids. hasInstance comes from the record's instance text,
// whereas the id depends on whether the counter has instances at all.
EventLogger::InsertionLayout EventLogger::layoutFor(std::uint32_t eventId, bool hasInstance) {
  switch (eventId) {
    case 12100:
    case 12101:
    case 12104:
    case 12105:
      // The top list appears only together with an instance. The computer name is then string 12,
      // and string 9 otherwise.
      if (hasInstance) {
        return thresholdLayout(true, {kHighThreshold, kAverage, kLink, kPackageAndName, kMinimum,
                                      kMaximum, kTopCount, kTopList, kFilterText, kComputer});
      }
      return thresholdLayout(false, {kHighThreshold, kAverage, kLink, kPackageAndName, kMinimum,
                                     kMaximum, kFilterText, kComputer});
    case 12102:
    case 12103:
      // These events carry a single threshold and no minimum, average or maximum.
      return thresholdLayout(hasInstance,
                             {kHighThreshold, kLink, kPackageAndName, kFilterText, kComputer});
    case 12120:
    case 12121:
    case 12122:
    case 12123:
      // Two limits are reported here, the low one before the high one.
      return thresholdLayout(
          hasInstance, {kLowThreshold, kHighThreshold, kAverage, kLink, kPackageAndName, kMinimum,
                        kMaximum, kFilterText, kComputer});
    // The cleared "equal" alerts carry what the other cleared alerts carry.
    case 12150:
    case 12151:
    case 12152:
    case 12153:
    case 12154:
    case 12155:
      // The package and name come before the link here, the reverse of the order used when the
      // alert is raised.
      return thresholdLayout(hasInstance, {kHighThreshold, kAverage, kPackageAndName, kLink,
                                           kMinimum, kMaximum, kFilterText, kComputer});
    case 12170:
    case 12171:
    case 12172:
    case 12173:
      // Unlike the other cleared events, these place the link after the maximum.
      return thresholdLayout(hasInstance, {kLowThreshold, kHighThreshold, kAverage, kPackageAndName,
                                           kMinimum, kMaximum, kLink, kFilterText, kComputer});
    case 12156:
      // The instance keeps string 2 even if it is empty, because this layout does not depend on
      // hasInstance.
      return fixedLayout({kPath, kInstance, kPackageAndName, kComputer});
    case 12174:
    case 12175:
      // The instance is placed before the filter text, so the filter moves from string 13 to 14.
      // None of the leak layouts has a computer name.
      if (hasInstance) {
        return fixedLayout({kPackageAndName, kPath, kLeakWindow, kFirstPeriodAverage,
                            kLastPeriodAverage, kGrowthPerPeriod, kRisingPeriods, kRisingShare,
                            kAverage, kMinimum, kMaximum, kLink, kInstance, kFilterText});
      }
      return fixedLayout({kPackageAndName, kPath, kLeakWindow, kFirstPeriodAverage,
                          kLastPeriodAverage, kGrowthPerPeriod, kRisingPeriods, kRisingShare,
                          kAverage, kMinimum, kMaximum, kLink, kFilterText});
    case 12176:
    case 12177:
      // Here the instance comes last, so the filter text stays string 9 in both forms.
      if (hasInstance) {
        return fixedLayout({kPackageAndName, kPath, kLeakWindow, kRisingPeriods, kAverage, kMinimum,
                            kMaximum, kLink, kFilterText, kInstance});
      }
      return fixedLayout({kPackageAndName, kPath, kLeakWindow, kRisingPeriods, kAverage, kMinimum,
                          kMaximum, kLink, kFilterText});
    // An id without a layout gets no strings, since logAlert skips entries that are not positive.
    default: {
      InsertionLayout none;
      none.fill(-1);
      return none;
    }
  }
}

// Texts are prepared for the full set of items regardless of the event; the layout later picks the
// ones it needs.
std::array<std::wstring, EventLogger::kItems> EventLogger::itemTexts(
    const PerformanceAlertData& record) const {
  const bool isFloat = record.isFloat;
  std::array<std::wstring, kItems> text;
  text[kPackageAndName] = toWide(record.identity.package + "\\" + record.identity.name);
  text[kPath] = toWide(record.identity.path);
  text[kInstance] = record.instance;
  text[kFilterText] = toWide(record.identity.instanceFilter);
  text[kHighThreshold] = valueText(record.alertSettings.highThreshold, isFloat);
  text[kLowThreshold] = valueText(record.alertSettings.lowThreshold, isFloat);
  text[kMinimum] = valueText(record.minimum, isFloat);
  text[kAverage] = valueText(record.average, isFloat);
  text[kMaximum] = valueText(record.maximum, isFloat);
  text[kLink] = toWide(buildChartLink(record.identity.name, record.instance, record.snmpComputer));
  text[kTopCount] = intToWideString(static_cast<std::int32_t>(record.topInstances.size()));
  for (const TopInstance& top : record.topInstances) {
    // One line per instance, such as "name (12)", with the average following the counter's number
    // format.
    text[kTopList] += top.instance + L" (" + valueText(top.average, isFloat) + L")\r\n";
  }
  text[kLeakWindow] = intToWideString(record.leakWindow);
  text[kFirstPeriodAverage] = valueText(record.firstPeriodAverage, isFloat);
  text[kLastPeriodAverage] = valueText(record.lastPeriodAverage, isFloat);
  // Growth is printed as a double even for whole-number counters, because rounding would hide a
  // slow rise such as 0.3 per period. The rising share below is treated the same way.
  text[kGrowthPerPeriod] = doubleToWideString(record.growthPerPeriod);
  text[kRisingPeriods] = intToWideString(record.risingPeriods);
  text[kRisingShare] = doubleToWideString(record.risingShare);
  text[kComputer] = toWide(computerFor(record.snmpComputer));
  return text;
}

bool EventLogger::logAlert(std::uint32_t eventId, const PerformanceAlertData& record) {
  const InsertionLayout layout = layoutFor(eventId, !record.instance.empty());
  const std::array<std::wstring, kItems> text = itemTexts(record);
  // The count and the list are written as a pair; a layout with a place for just one of them would
  // get neither.
  const bool hasTopInstances = layout[kTopCount] > 0 && layout[kTopList] > 0;
  std::int16_t highest = 0;
  for (int item = 0; item < kItems; ++item) {
    if (layout[item] <= 0) continue;
    if ((item == kTopCount || item == kTopList) && !hasTopInstances) continue;
    // The highest position in use sets how many strings are written.
    highest = std::max(highest, layout[item]);
  }
  // Positions without an item below the highest one are written as empty strings.
  std::vector<std::wstring> strings(static_cast<std::size_t>(highest));
  for (int item = 0; item < kItems; ++item) {
    if (layout[item] <= 0) continue;
    if ((item == kTopCount || item == kTopList) && !hasTopInstances) continue;
    // Positions start at 1 and the vector at 0, so string 9 is stored at index 8.
    strings[static_cast<std::size_t>(layout[item] - 1)] = text[item];
  }
  for (std::size_t i = 0; i < strings.size(); ++i) {
    writer_->setWString(static_cast<std::int16_t>(i + 1), strings[i]);
  }

  // An alert without history is still reported, just without a picture.
  if (record.alertSettings.embedChart && !record.history.empty()) {
    PerformanceChart chart;
    // Whole-number counters get chart labels without decimals, matching the rounded values in the
    // text.
    if (!record.isFloat) chart.setLabelDecimals(0);
    const bool isLeak = eventId >= 12174 && eventId <= 12177;
    // The points of a leak history are charted as one hour apart, those of a threshold alert by
    // the counter's own monitoring interval. 24 leak points therefore span 86400 seconds.
    const std::int32_t interval = isLeak ? 3600 : record.monitoringInterval.getSeconds();
    const std::vector<std::uint8_t> png =
        buildChart(chart, record.history.data(), record.history.size(), record.identity.path,
                   record.instance, interval, record.snmpComputer);
    // If rendering gives no bytes, the event goes out with its texts alone.
    if (!png.empty()) writer_->setBinaryData(png.data(), static_cast<std::uint32_t>(png.size()));
  }
  return writer_->report(kCategory, eventId, logging::toReportType(record.alertSettings.severity),
                         0);
}

// Two layers of escaping are needed. Percent encoding keeps a "&" or blank inside a name from
// breaking the query, and xmlEscape then makes the finished address fit into the href attribute.
// An instance "a b" becomes "INSTANCE=a%20b", and the "&" before it is escaped only in the second
// step.
std::string EventLogger::buildChartLink(const std::string& counterName,
                                        const std::wstring& instance,
                                        const std::string& snmpComputer) const {
  std::string href = webAddress_ + "/corvane_performancecharts.asp?COMPUTER=" +
                     percentEncode(computerFor(snmpComputer)) +
                     "&COUNTER=" + percentEncode(counterName) +
                     "&searchbutton=Display&Y_AXIS_RANGE=dynamic&DETAIL_LEVEL=average"
                     "&AnchorSize=2&MAX_RECORDS=250&TIMELIMIT=172800";
  // A counter without an instance leaves the parameter out instead of sending it empty.
  if (!instance.empty()) {
    href += "&INSTANCE=" + percentEncode(system::performance::wideToNarrow(instance));
  }
  return "<a href=\"" + brellix::xmlEscape(href) + "\">" + brellix::xmlEscape(webAddress_) + "</a>";
}

// Sets up the chart passed in and returns the picture as PNG bytes. The caller may have set
// options beforehand, as logAlert does with the label decimals.
std::vector<std::uint8_t> EventLogger::buildChart(PerformanceChart& chart, const double* values,
                                                  std::size_t count, const std::string& path,
                                                  const std::wstring& instance,
                                                  std::int32_t intervalSeconds,
                                                  const std::string& snmpComputer) const {
  static const std::string kRegular = "arial.ttf;tahoma.ttf";
  static const std::string kBold = "arialbd.ttf;tahomabd.ttf";
  // One factor is widened first, so the product is computed in 64 bits. 96 values at 900 seconds
  // give 86400, which is used for both the subtitle and the time axis.
  const std::int64_t span = static_cast<std::int64_t>(count) * intervalSeconds;
  std::string title = computerFor(snmpComputer) + ": " + path;
  if (!instance.empty()) title += " (" + system::performance::wideToNarrow(instance) + ")";

  chart.setDefaultFont(kRegular);
  chart.setSize(600, 310, 0x75A2E6);
  chart.setPlotAreaColors(0xC0C0C0, 0xFFFFFF);
  chart.setTitle(title, kBold, 9, 0xFFFFFF, 0x696969);
  chart.setSubtitle("Last " + secondsToDurationText(static_cast<int>(span), 0), kBold, 8, 0x555555);
  chart.setTimeRange(kRegular, 8, 0x555555, span);
  chart.setData(values, count, false);
  chart.setLineStyle(0x316AC5, 4);
  chart.setAxisLabelStyle(kRegular, 7, 0x555555);
  chart.setAxisStyle(2, 0x545454);
  chart.setDataLabelStyle(kRegular, 8, 0x555555);
  chart.setFooter("by Corvane(tm)", kRegular, 8, 0x555555);
  chart.setTrendLine(true, 0xFFA500, 2);
  const std::span<const std::uint8_t> png = chart.renderPng();
  // The bytes are copied into a vector, so the result does not depend on storage behind the span.
  return {png.begin(), png.end()};
}

}  // namespace brellix::corvane::performance
