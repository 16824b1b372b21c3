#pragma once
// The reader of one child on Windows. Only process_win.cpp and child_reader_win.cpp include it.
#include <windows.h>

#include <cstdint>
#include <memory>

#include "platform/process_internal.hpp"
#include "platform/win_handle.hpp"

namespace dornix::platform::process_detail {

// Reads both output pipes and watches the process; hands over what the child wrote before its
// end ahead of Terminated, as the pipes hold it already. Takes the three handles over.
class ChildReader {
 public:
  ChildReader(HANDLE process, HANDLE out, HANDLE err, std::shared_ptr<ChildEvents::Queue> queue);
  // Returns once both pipes and the process have ended, the queue closed.
  void run();

 private:
  struct Stream {
    Stream(Handle p, LineSplitter l, const char* n) : pipe(std::move(p)), lines(std::move(l)), name(n) {}
    Handle pipe;
    LineSplitter lines;
    const char* name;
    Handle event;
    OVERLAPPED ov{};
    bool pending = false;
    std::uint8_t buffer[16384] = {};
  };

  void start_read(Stream& s);
  void complete_read(Stream& s);
  void drain(Stream& s);
  void failed(Stream& s, DWORD error);
  void finish(Stream& s);
  void terminated();

  Handle process_;
  std::shared_ptr<ChildEvents::Queue> queue_;
  Stream streams_[2];
};

}  // namespace dornix::platform::process_detail
