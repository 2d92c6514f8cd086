/*
 * Expands variables in the mail targets of a configuration, changing their texts in place. The
 * name and value pairs are worked out once, then applied in order to a fixed set of fields of each
 * mail target; other target types are passed over. The local computer's name goes in last, and
 * only into some of those fields.
 */
#include "agentheartbeat/action_variables.h"

#include <utility>
#include <vector>

#include "agentconfig/corvane_read.h"
#include "agentconfig/variables.h"
#include "agentheartbeat/heartbeat_log.h"

namespace brellix::corvane::heartbeat {

namespace {

constexpr std::size_t kFreeTextSize = 3072;

// The group whose members include this computer; the first group when none does.
int localComputerGroup(const CCorvaneRead& configuration) {
  for (int g = 0; g < configuration.groupCount(); ++g) {
    for (int member : configuration.group(g).members) {
      const ComputerEntry* computer = configuration.computer(member);
      if (computer != nullptr && configuration.IsLocalComputer(computer->name, computer->address)) {
        return g;
      }
    }
  }
  // Also the result when there are no groups at all, so the caller must check it against the group
  // count before indexing.
  return 0;
}

std::vector<std::pair<std::string, std::string>> variableValues(const CCorvaneRead& configuration) {
  const int localGroup = localComputerGroup(configuration);
  const ComputerEntry* first = configuration.computer(0);
  std::vector<std::pair<std::string, std::string>> values;
  for (int i = 0; i < configuration.variableCount(); ++i) {
    const GroupVariable& variable = configuration.variable(i);
    std::string value = variable.defaultValue;
    if (first != nullptr && first->variableValues &&
        (*first->variableValues)[static_cast<std::size_t>(i)]) {
      value = *(*first->variableValues)[static_cast<std::size_t>(i)];
    } else if (localGroup < configuration.groupCount() &&
               variable.groupValues[static_cast<std::size_t>(localGroup)]) {
      value = *variable.groupValues[static_cast<std::size_t>(localGroup)];
    }
    // The "$" makes replaceVariable compare the whole run of letters, so a variable HOST leaves
    // "$HOSTNAME" alone.
    values.emplace_back("$" + variable.name, std::move(value));
  }
  return values;
}

}  // namespace

void resolveAllActionVariables(CCorvaneRead& configuration, const std::string& localComputerName) {
  LogDebug(1, "ResolveAllActionVariables: Start");
  const auto values = variableValues(configuration);
  auto substitute = [&](std::string& text, std::size_t size) {
    // Each pass works on the result of the one before: with A listed before B, a "$B" inside A's
    // value is expanded too, but a "$A" inside B's value stays.
    for (const auto& [name, value] : values) replaceVariable(value, name, text, size);
  };
  for (int t = 0; t < configuration.targetCount(); ++t) {
    NotificationTarget* target = configuration.target(t);
    if (target == nullptr || target->type != kTargetMail) continue;
    // Sizes count a terminator: 193 allows 192 characters. A variable whose result would not fit
    // is skipped for that field, and the next ones are still tried.
    const std::pair<std::string*, std::size_t> fields[] = {
        {&target->senderName, 193},  {&target->senderAddress, 193}, {&target->recipients, 513},
        {&target->subject, 193},     {&target->smtpServer, 193},    {&target->userName, 128},
        {&target->smtpServer2, 193}, {&target->userName2, 128},     {&target->dialUpEntry, 257},
        {&target->charset, 16}};
    for (const auto& [field, size] : fields) substitute(*field, size);
    for (std::optional<std::string>* text : {&target->header, &target->footer}) {
      if (!*text) continue;
      substitute(**text, kFreeTextSize);
      // Comes after the configured variables, so a "$HOSTNAME" brought in by one of their values
      // is replaced as well.
      replaceVariable(localComputerName, "$HOSTNAME", **text, kFreeTextSize);
    }
    for (std::string* field : {&target->senderName, &target->senderAddress, &target->subject}) {
      replaceVariable(localComputerName, "$HOSTNAME", *field, 193);
    }
  }
}

}  // namespace brellix::corvane::heartbeat
