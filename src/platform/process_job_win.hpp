#pragma once
// Between the two Windows halves of the child-process facility: the job object that holds a
// child's process tree. Only the *_win.cpp files include it.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string_view>

namespace dornix::platform {

// A new handle to the job of the child with this process id and tree token, or nullptr when
// the shell started no such child or nothing of its tree runs any more. The caller closes it.
HANDLE duplicate_child_job(std::uint32_t pid, std::string_view token);

// Ends every process of that job and waits up to `wait_budget` for them to have ended; true
// when they have. Found by its values, the job can still be ended once the child's handle has
// gone (end_process_tree takes the handle).
bool end_child_job(std::uint32_t pid, std::string_view token, std::chrono::milliseconds wait_budget);

}  // namespace dornix::platform
