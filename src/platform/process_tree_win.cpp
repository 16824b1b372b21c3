// Ending a child's process tree on Windows: the child and everything it starts live in a job
// object of their own, so the tree ends with the job. No process is looked up by its id, so a
// freed and reused id can never be hit.
#include <windows.h>

#include <thread>

#include "platform/process_job_win.hpp"
#include "platform/process_tree.hpp"

namespace dornix::platform {

// There is no /proc on Windows.
std::optional<ProcStat> parse_proc_stat(std::string_view) { return std::nullopt; }
std::optional<ProcStat> read_proc_stat(std::uint32_t) { return std::nullopt; }

bool end_process_tree(const ChildHandle& child, std::chrono::milliseconds wait_budget) {
  const ChildIdentity root = child.identity();
  return end_child_job(root.pid, root.tree_token, wait_budget);
}

bool end_child_job(std::uint32_t pid, std::string_view token, std::chrono::milliseconds wait_budget) {
  HANDLE job = duplicate_child_job(pid, token);
  if (job == nullptr) return false;
  bool ended = false;
  if (TerminateJobObject(job, 1)) {
    const auto deadline = std::chrono::steady_clock::now() + wait_budget;
    for (;;) {
      JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
      if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) break;
      if (info.ActiveProcesses == 0) {
        ended = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  CloseHandle(job);
  return ended;
}

}  // namespace dornix::platform
