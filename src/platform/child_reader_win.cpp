/*
 * Reads a child's two output pipes with overlapped reads and waits for the process on the same
 * thread, turning it all into events on one queue. Each stream has at most one read in flight, and
 * completing it feeds the line splitter and starts the next. The loop ends when neither a pending
 * read nor the process is left to wait for, and only then is the queue closed.
 */
#include "platform/child_reader_win.hpp"

#include <string>

#include "platform/process.hpp"

namespace dornix::platform::process_detail {

namespace {

std::string last_error_text() { return os_error_text(static_cast<int>(GetLastError())); }

}  // namespace

ChildReader::ChildReader(HANDLE process, HANDLE out, HANDLE err, std::shared_ptr<ChildEvents::Queue> queue)
    : process_(process),
      queue_(queue),
      streams_{Stream{Handle(out), LineSplitter(ChildEvent::Kind::Stdout, queue), "output"},
               Stream{Handle(err), LineSplitter(ChildEvent::Kind::Stderr, queue), "error output"}} {}

void ChildReader::run() {
  for (Stream& s : streams_) {
    // Manual reset: a wait leaves the event signalled, and start_read clears it before the next
    // read.
    s.event = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!s.event) {
      queue_->push(error_event("failed to wait for the child's output: " + last_error_text()));
      finish(s);
    } else {
      start_read(s);
    }
  }
  bool exited = false;
  for (;;) {
    HANDLE waits[3];
    Stream* owners[3] = {};
    DWORD n = 0;
    for (Stream& s : streams_) {
      if (s.pipe && s.pending) {
        owners[n] = &s;
        waits[n++] = s.event.h;
      }
    }
    // The process goes last with a null owner, which tells it from a read. With one pipe already
    // closed, slot 0 is the other pipe's read and slot 1 the process.
    if (!exited) waits[n++] = process_.h;
    if (n == 0) break;
    DWORD r = WaitForMultipleObjects(n, waits, FALSE, INFINITE);
    if (r >= WAIT_OBJECT_0 + n) {
      queue_->push(error_event("failed to wait for the child's output: " + last_error_text()));
      for (Stream& s : streams_) finish(s);
      if (!exited) {
        terminated();
        exited = true;
      }
      continue;
    }
    DWORD index = r - WAIT_OBJECT_0;
    if (owners[index] != nullptr) {
      complete_read(*owners[index]);
      continue;
    }
    // The process ended: what it wrote is in the pipes already.
    for (Stream& s : streams_) drain(s);
    terminated();
    exited = true;
  }
  queue_->close();
}

void ChildReader::start_read(Stream& s) {
  while (s.pipe) {
    s.ov = OVERLAPPED{};
    s.ov.hEvent = s.event.h;
    ResetEvent(s.event.h);
    // A read that completes at once also signals the event, so both outcomes are collected by
    // complete_read.
    if (ReadFile(s.pipe.h, s.buffer, sizeof s.buffer, nullptr, &s.ov) || GetLastError() == ERROR_IO_PENDING) {
      s.pending = true;
      return;
    }
    failed(s, GetLastError());
  }
}

void ChildReader::complete_read(Stream& s) {
  DWORD n = 0;
  s.pending = false;
  if (!GetOverlappedResult(s.pipe.h, &s.ov, &n, FALSE)) {
    failed(s, GetLastError());
    return;
  }
  s.lines.feed(s.buffer, n);
  start_read(s);
}

// Takes what is in the pipe now, without waiting for more.
void ChildReader::drain(Stream& s) {
  // The limit stops a process that inherited the pipe and keeps writing from holding back
  // Terminated: at most 1024 reads of 16384 bytes, 16 MiB.
  for (int rounds = 0; s.pipe && rounds < 1024; ++rounds) {
    if (s.pending && WaitForSingleObject(s.event.h, 0) == WAIT_OBJECT_0) {
      complete_read(s);
      continue;
    }
    DWORD available = 0;
    if (!PeekNamedPipe(s.pipe.h, nullptr, 0, nullptr, &available, nullptr)) {
      if (s.pending && WaitForSingleObject(s.event.h, 50) == WAIT_OBJECT_0) {
        complete_read(s);
        continue;
      }
      return;
    }
    if (available == 0) return;
    // Bytes wait while the pending read has not completed yet: give it a moment.
    if (s.pending && WaitForSingleObject(s.event.h, 50) == WAIT_OBJECT_0) {
      complete_read(s);
      continue;
    }
    return;
  }
}

void ChildReader::failed(Stream& s, DWORD error) {
  // These three errors mean the writing end has closed, the normal end of a stream, so no error
  // event is sent.
  if (error != ERROR_BROKEN_PIPE && error != ERROR_HANDLE_EOF && error != ERROR_PIPE_NOT_CONNECTED) {
    queue_->push(error_event(std::string("failed to read the child's ") + s.name + ": " +
                             os_error_text(static_cast<int>(error))));
  }
  finish(s);
}

void ChildReader::finish(Stream& s) {
  if (!s.pipe) return;
  if (s.pending) {
    CancelIoEx(s.pipe.h, &s.ov);
    DWORD n = 0;
    // Cancelling only asks for the read to stop. The system may use the buffer and the OVERLAPPED
    // until this wait returns, so the pipe is closed after it.
    GetOverlappedResult(s.pipe.h, &s.ov, &n, TRUE);
    s.pending = false;
  }
  s.lines.finish();
  s.pipe.reset();
}

void ChildReader::terminated() {
  ChildEvent event;
  event.kind = ChildEvent::Kind::Terminated;
  DWORD code = 0;
  if (GetExitCodeProcess(process_.h, &code) && code != STILL_ACTIVE) event.code = static_cast<int>(code);
  queue_->push(std::move(event));
}

}  // namespace dornix::platform::process_detail
