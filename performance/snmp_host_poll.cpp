/*
 * Sends one host's SNMP requests through a session opened on first use and holds the values
 * fetched ahead for the current refresh. beginRefresh() comes first, emptying the store and
 * dropping a session marked as failed; prefetch() then fills the store, and get() looks there
 * before it spends a request. The outcomes pass through noteAnswer(), whose flag decides at the
 * next beginRefresh() whether the session is kept.
 */
#include "performance/snmp_host_poll.h"

#include <algorithm>
#include <set>

#include "performance/snmp_types.h"

namespace brellix::system::performance {
namespace {

// Rows a GetBulkRequest of a walk asks for: a table column of a typical host in one or two
// answers, well below the size that makes agents answer tooBig.
constexpr int kBulkRepetitions = 25;

}  // namespace

bool isSameSnmpAccess(const snmp::SnmpUser& a, const snmp::SnmpUser& b) {
  return a.community == b.community && a.authPassword == b.authPassword &&
         a.authAlgorithm == b.authAlgorithm && a.privPassword == b.privPassword &&
         a.privAlgorithm == b.privAlgorithm;
}

SnmpHostPoll::SnmpHostPoll(std::string host, std::int32_t version, snmp::SnmpUser credentials,
                           std::chrono::milliseconds timeout)
    : host_(std::move(host)),
      version_(version),
      credentials_(std::move(credentials)),
      timeout_(timeout) {}

bool SnmpHostPoll::serves(const std::string& host, std::int32_t version,
                          const snmp::SnmpUser& credentials) const {
  return host == host_ && version == version_ && isSameSnmpAccess(credentials, credentials_);
}

SNMPManager& SnmpHostPoll::session() {
  if (!session_) session_ = std::make_unique<SNMPManager>(host_, version_, credentials_, timeout_);
  return *session_;
}

bool SnmpHostPoll::beginRefresh() {
  fetched_.clear();
  if (session_ && (hasFailed_ || !session_->isConfigured())) {
    // The closing session's count moves into sent_, so requestCount() does not lose it.
    sent_ += session_->requestCount();
    session_.reset();
  }
  hasFailed_ = false;
  return session().isConfigured();
}

void SnmpHostPoll::prefetch(const std::vector<std::string>& oids) {
  std::vector<std::string> wanted;
  std::set<std::string> seen;
  for (const std::string& oid : oids) {
    // Keys have no leading dot, so ".1.3.6" and "1.3.6" share one entry; get() strips it the same
    // way.
    const std::string key = !oid.empty() && oid[0] == '.' ? oid.substr(1) : oid;
    if (fetched_.count(key) == 0 && seen.insert(key).second) wanted.push_back(key);
  }
  if (wanted.empty()) return;
  std::vector<SnmpResponse> values = session().getMany(wanted);
  // Answers are matched to OIDs by position, so getMany() must keep the order.
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    noteAnswer(values[i].isOk, values[i].errorCode);
    // Failed answers are stored too, so get() returns the failure without asking again.
    fetched_[wanted[i]] = std::move(values[i]);
  }
}

SnmpResponse SnmpHostPoll::get(const std::string& oid) {
  const std::string key = !oid.empty() && oid[0] == '.' ? oid.substr(1) : oid;
  if (auto found = fetched_.find(key); found != fetched_.end()) return found->second;
  SnmpResponse response = session().get(oid);
  noteAnswer(response.isOk, response.errorCode);
  return response;
}

SnmpAnswer SnmpHostPoll::next(const std::string& oid, int limit) {
  SnmpAnswer answer =
      version_ == kSnmpVersion1 || version_ < 1
          ? session().send(SnmpRequestKind::GetNext, {oid})
          : session().send(SnmpRequestKind::GetBulk, {oid}, std::clamp(limit, 1, kBulkRepetitions));
  noteAnswer(answer.isOk, answer.errorCode);
  return answer;
}

}  // namespace brellix::system::performance
