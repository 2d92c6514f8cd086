#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

// Performance counters of the local machine, read from /proc and /sys and offered under the
// counter paths and object names that the programs use:
//
//   \System\System Up Time                          seconds since boot
//   \Processor(_Total|N)\% Processor Time           busy share of all or one CPU (a rate)
//   \Network Interface(NAME)\Current Bandwidth      link speed in bits per second
//   \Process(NAME#INDEX)\Thread Count               threads of one process
//   \Thread(NAME/NUMBER#INDEX)\Thread State         state of one thread of one process
//   \Thread(NAME/NUMBER#INDEX)\Thread Wait Reason   why that thread waits
//
// A path may start with \\MACHINE; only the local machine (its host name, "localhost", "." or
// 127.0.0.1) can be read, any other machine gives kStatusNoMachine. Every status in this layer
// is one of the kStatus numbers below (Status::code() carries it); statusText gives its text.
namespace platform::performance {

// Status numbers of calls and of single values.
inline constexpr std::uint32_t kStatusSuccess = 0;
inline constexpr std::uint32_t kStatusNoMachine = 0x800007D0;
inline constexpr std::uint32_t kStatusNoInstance = 0x800007D1;
inline constexpr std::uint32_t kStatusNoData = 0x800007D5;
inline constexpr std::uint32_t kStatusNoObject = 0xC0000BB8;
inline constexpr std::uint32_t kStatusNoCounter = 0xC0000BB9;
inline constexpr std::uint32_t kStatusInvalidCounterData = 0xC0000BBA;
inline constexpr std::uint32_t kStatusInvalidHandle = 0xC0000BBC;
inline constexpr std::uint32_t kStatusInvalidArgument = 0xC0000BBD;
inline constexpr std::uint32_t kStatusBadCounterName = 0xC0000BC0;
inline constexpr std::uint32_t kStatusInvalidPath = 0xC0000BC4;
inline constexpr std::uint32_t kStatusInvalidData = 0xC0000BC6;

// Our text for a status, without the number; empty for an unknown number.
std::string statusText(std::uint32_t status);

// Format flags of a formatted value: exactly one of the first three, optionally no scaling
// (every counter here has a scale of 1, so kFormatNoScale changes nothing).
inline constexpr std::uint32_t kFormatLong = 0x100;
inline constexpr std::uint32_t kFormatDouble = 0x200;
inline constexpr std::uint32_t kFormatLarge = 0x400;
inline constexpr std::uint32_t kFormatNoScale = 0x1000;

// Thread states and wait reasons as the Thread counters report them. A thread stopped by a
// signal (SIGSTOP, SIGTSTP) waits with kWaitReasonSuspended.
inline constexpr std::int32_t kThreadStateRunning = 2;
inline constexpr std::int32_t kThreadStateTerminated = 4;
inline constexpr std::int32_t kThreadStateWaiting = 5;
inline constexpr std::int32_t kWaitReasonExecutive = 0;
inline constexpr std::int32_t kWaitReasonSuspended = 5;
inline constexpr std::int32_t kWaitReasonUserRequest = 6;

// One formatted value. `status` is kStatusSuccess for valid data; the member that the format
// asked for holds the value.
struct CounterValue {
  std::uint32_t status = kStatusInvalidCounterData;
  std::int32_t longValue = 0;
  std::int64_t largeValue = 0;
  double doubleValue = 0.0;
};

// One instance of a counter added with the instance "*".
struct InstanceValue {
  std::string instance;
  CounterValue value;
};

// A counter path taken apart. `instance` is empty for objects without instances.
struct CounterPath {
  std::string machine;  // without the leading backslashes; empty for the local machine
  std::string object;
  std::string parent;
  std::string instance;
  std::uint32_t index = 0;  // the #N suffix of the instance
  std::string counter;
};

// Splits \\machine\object(parent/instance#index)\counter; kStatusInvalidPath when the text is
// not a counter path.
Result<CounterPath> parseCounterPath(std::string_view path);

// True for an empty name and for the names of this machine.
bool isLocalMachine(std::string_view machine);

// The form an instance name takes in a counter path: "(" becomes "[", ")" becomes "]", "/"
// and "#" become "_".
std::string toInstanceName(std::string_view name);

// The English name of a performance index (2 is "System", 674 "System Up Time", ...).
// kStatusNoMachine for another machine, kStatusInvalidArgument for an unknown index.
Result<std::string> lookupNameByIndex(std::string_view machine, std::uint32_t index);

// The objects and counters this layer offers, for listings.
struct CounterInfo {
  std::uint32_t index = 0;
  std::string name;
  std::string help;
};
struct ObjectInfo {
  std::uint32_t index = 0;
  std::string name;
  bool hasInstances = false;
  std::vector<CounterInfo> counters;
};
std::vector<ObjectInfo> listObjects();

// A real-time query over any number of counters. Values come from the last collect(); a rate
// counter needs two collections before it has valid data. One thread at a time may use a
// query; separate queries share nothing.
class Query {
 public:
  using CounterId = std::uint32_t;

  Query();
  ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  // Adds a counter. An instance that does not exist is accepted: its values then carry
  // kStatusNoInstance. Errors: kStatusInvalidPath, kStatusNoMachine, kStatusNoObject,
  // kStatusNoCounter.
  Result<CounterId> addCounter(std::string_view path);
  // kStatusInvalidHandle for an unknown id.
  Status removeCounter(CounterId id);
  // Samples every counter once. kStatusNoData when the query has no counter.
  Status collect();
  // The value of one counter from the last collection. `value` is always filled; the call
  // fails with kStatusInvalidData when the value's own status is not success, with
  // kStatusInvalidArgument for a bad format or a counter added with the instance "*", and with
  // kStatusInvalidHandle for an unknown id.
  Status formattedValue(CounterId id, std::uint32_t format, CounterValue* value) const;
  // Every instance of a counter added with the instance "*", in the order the system lists
  // them; kStatusInvalidData before the first collection.
  Result<std::vector<InstanceValue>> formattedArray(CounterId id, std::uint32_t format) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::performance
