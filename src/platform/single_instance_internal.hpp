#pragma once
// What the per-system halves of the single-instance guard share: the timings, the names it
// accepts, the reading of a hand-over and the listener's start.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/expected.hpp"
#include "base/thread.hpp"
#include "platform/single_instance.hpp"

namespace dornix::platform {

// The running instance's answer once it has taken a hand-over.
inline constexpr std::uint8_t kInstanceAck = 0x06;
// How long the running instance gives one peer to send its message.
inline constexpr std::chrono::milliseconds kInstancePeerTimeout{3000};
// How long a later launch waits for the running instance to listen, and then to answer.
inline constexpr std::chrono::milliseconds kInstanceListenWait{3000};
inline constexpr std::chrono::milliseconds kInstanceAnswerWait{5000};

// A plain file name of ASCII letters, digits, '.', '-' and '_', at most 100 long, not
// starting with a dot.
bool valid_instance_identifier(std::string_view identifier);

// The body length announced by a message's 4-byte big-endian head.
std::uint32_t instance_message_length(const unsigned char head[4]);

// Gives the handler the arguments and working folder of a message body, a handler's
// exception logged and dropped. False when the body is not a well-formed message, which the
// peer is then not acknowledged for.
bool deliver_instance_message(const SecondInstanceHandler& handler, std::string_view body);

// What a guard holds on both systems. Each system's guard is a kind of its own with its
// descriptors or handles; its destructor stops the listener and joins it.
struct SingleInstance::Impl {
  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  virtual ~Impl() = default;

  // The listener's body, on its own thread: takes the later launches' hand-overs until the
  // guard stops it.
  virtual void listen_loop() = 0;

  std::filesystem::path folder;
  bool guarding = false;
  SecondInstanceHandler handler;
  base::JoinHandle listener;
};

// Starts the listener of a guard that holds the lock, `handler` taking each later launch; the
// guard is guarding from then on. An error ("cannot start the listener: " and the system's
// text) when its thread cannot be made.
base::Expected<void> start_instance_listener(SingleInstance::Impl& guard, SecondInstanceHandler handler);

}  // namespace dornix::platform
