#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/thread_wrapper.h"
#include "platform/status.h"

namespace platform::services {
class OfflineServices;
class ServiceManagerClient;
}  // namespace platform::services

// Stops one service on a worker thread and keeps the outcome. Nothing in the system starts it;
// it is kept for callers that want a stop off their own thread.
//
// Threads: set the names before `start`; the results are safe to read from any thread.
class ThreadServiceStop : public brellix::ThreadWrapper {
 public:
  ThreadServiceStop() = default;
  ~ThreadServiceStop() override;

  void setService(std::string machineName, std::string serviceName);
  // 0 after a stop request the manager accepted; the Win32 code of the failure otherwise.
  std::int32_t getResultCode() const;
  std::string getResultText() const;

 protected:
  void doWork() override;

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::string machineName_;
  std::string serviceName_;
  std::int32_t resultCode_ = 0;
  std::string resultText_;
};

// Drives one service of this machine's service manager: creates it with its description, changes
// its start type or logon account, starts it (optionally waiting until it runs) and reads its
// state and account. Any other machine is answered with 1722. Only a start starts a manager:
// while none runs, a creation or a change is made in the service database, and a read is
// answered from it.
//
// The older convention: operations return true/false (or a state number) and keep the last Win32
// error code and its text on the object; nothing is thrown. `Log` receives progress texts.
// One thread at a time.
class CServiceControl {
 public:
  // Longest service name kept; longer names are cut.
  static constexpr std::size_t kMaxServiceName = 256;
  // Longest error text kept (the design's 256-byte buffer with its terminator).
  static constexpr std::size_t kMaxErrorText = 255;
  // Longest machine name kept, "\\" included.
  static constexpr std::size_t kMaxMachineName = 254;

  CServiceControl();
  explicit CServiceControl(std::string_view serviceName);
  CServiceControl(std::string_view serviceName, std::string_view machineName);
  virtual ~CServiceControl();
  CServiceControl(const CServiceControl&) = delete;
  CServiceControl& operator=(const CServiceControl&) = delete;

  // 0 when the name denotes this machine ("localhost" or this computer's name, with or without
  // "\\", any case), which empties the machine name; non-zero for any other machine.
  virtual int SetMachine(std::string_view machineName);
  // Receives each progress text; does nothing here.
  virtual void Log(const std::string& text);

  void SetServiceName(std::string_view serviceName);
  bool Start();
  // True when the service runs within `seconds`; polls every 250 ms.
  bool StartAndWait(std::int32_t seconds);
  bool SetStartType(std::uint32_t startType = 2);
  // The password is not needed here: the manager starts the process as the account directly, so
  // it is neither sent nor kept.
  bool SetAccount(const std::string& account, const std::string& password);
  // The service's state (1 to 7); -1 on failure; 1060 when the service does not exist. With an
  // account buffer, its logon account is copied there (cut to fit, "unknown" when unreadable).
  // The error code of a failure also goes to `errorCode` when given.
  int QueryState(char* accountBuffer = nullptr, std::size_t accountBufferLength = 0,
                 std::int32_t* errorCode = nullptr);
  // True when the service was created; its description is written afterwards, and a failure to
  // write it is left in the error fields of a true result. `eventSources` are the event sources
  // the service writes besides its own name (a service under an account of its own may write
  // records for these only). The service is marked as one of the product's, which reads the
  // protected part of the registry store under any account.
  bool Create(const std::string& displayName, const std::string& description,
              const std::string& programPath, bool autoStart,
              const std::vector<std::string>& eventSources = {});
  // True when the service was deleted, or marked for deletion while its process runs (it goes
  // once that ends).
  bool Delete();

  std::int32_t GetLastErrorCode() const { return lastErrorCode_; }
  const std::string& GetLastErrorText() const { return lastErrorText_; }
  // The manager's own account of the last failure: what was attempted, on what, and why (the
  // service's exit status and last status, the program it did not find), where GetLastErrorText
  // holds only the system's text of the code. That text when the manager gave none; empty when
  // there was no failure.
  const std::string& GetLastErrorReason() const { return lastErrorReason_; }
  const std::string& GetMachineName() const { return machineName_; }
  bool IsLocal() const { return isLocal_; }
  const std::string& GetServiceName() const { return serviceName_; }

 protected:
  void ClearLastError();
  void SetLastError(std::int32_t code);
  // The code of `status` and its reason.
  void SetLastError(const platform::Status& status);
  // Fills the error text from the error code.
  void FormatLastError();
  // Clears the error, opens the manager and runs `operation`; false, with the error kept, when
  // either fails.
  bool WithManager(
      const std::function<platform::Status(platform::services::ServiceManagerClient&)>& operation);
  // A change of this machine's service database made directly while no manager runs
  // (`offline`), so that asking for it starts none; otherwise WithManager (`operation`).
  bool ChangeServices(
      const std::function<std::optional<platform::Status>(platform::services::OfflineServices&)>&
          offline,
      const std::function<platform::Status(platform::services::ServiceManagerClient&)>& operation);

 private:
  std::int32_t lastErrorCode_ = 0;
  std::string lastErrorText_;
  std::string lastErrorReason_;
  std::string machineName_;
  bool isLocal_ = true;
  ThreadServiceStop serviceStop_;
  std::string serviceName_ = "noservice";
};
