#pragma once
// What the web view's side of the page bridge (src/shell/gtk) and its web-process extension
// (src/shell/webext) say to each other. Header only, without dependencies: the extension is a
// small module of its own.
//
// At start the extension gets (su): the per-process key and kBridgeProtocol.
// Each page of the extension then sends kHelloMessage with (s), the key; the view answers with
// kSocketMessage, whose descriptor list holds the page's end of a socket pair. From then on the
// calls, their answers and everything else the view sends for the page travel on that socket as
// frames (FrameHead and body); before it, and when it is gone, they travel as messages:
// Calls: a kCallsFrame (a: the token of the top document that made them), or kCallsMessage
// with (stay): the key, that token and the calls, one per line ('\n' never occurs in one: the
// page writes them as JSON). Each line is a bridge message after its key, "id":N,"cmd":...}.
// The answer: a kAnswerFrame (a: its number; b: the token of the document it answers; c: the
// token of the document it is numbered for, 0 for none) for the oldest unanswered kCallsFrame,
// or the message's reply, kRepliesMessage with (tay); it holds the entries answered while the
// calls were handled.
// Later answers and events: a kPageFrame (a, b, c), or kPageMessage with (tttay) to the page:
// the token of the document whose replies it holds (0: it holds events only), the token of the
// document it is numbered for, its number and entries.
// The view numbers what it sends (answers and page messages) from 1 for the document whose
// calls it last took, in the order it sends them; the extension hands them over in that order.
// A numbered frame that never went wholly out on a socket that ended goes as a kPageMessage
// under its number (an answer as the replies it holds): every number reaches the page.
// The extension sends no calls on the socket while a message of calls is unanswered, so the
// view takes the calls in the order they were made.
// Entries: a JSON array of [ID, REPLY] (REPLY as the core writes it) and [0, DELIVERY] (one
// event delivery, as delivery_json writes it), in the order they were made.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dornix::shell {

// Raised whenever the two sides' messages change, so that an extension of another build is
// never taken for this one.
inline constexpr unsigned kBridgeProtocol = 2;
// The extension's file name, in the folder of the running executable.
inline constexpr std::string_view kBridgeExtensionFile = "dornix-bridge.so";
inline constexpr const char* kCallsMessage = "dornix-bridge-calls";
inline constexpr const char* kRepliesMessage = "dornix-bridge-replies";
inline constexpr const char* kPageMessage = "dornix-bridge-page";
inline constexpr const char* kHelloMessage = "dornix-bridge-hello";
inline constexpr const char* kSocketMessage = "dornix-bridge-socket";
inline constexpr const char* kHelloType = "(s)";
inline constexpr const char* kInitType = "(su)";
inline constexpr const char* kCallsType = "(stay)";
inline constexpr const char* kRepliesType = "(tay)";
inline constexpr const char* kPageType = "(tttay)";
// The longest bridge message taken (the key with its frame and one call), in UTF-8 bytes: far
// above any real page call, and a bound on what a page can make the shell copy and hold.
inline constexpr std::size_t kMaxBridgeMessageBytes = 16 * 1024 * 1024;
// A frame of calls holds calls of at most that many UTF-16 units together, which may take up to
// three bytes each: the view closes a socket whose frame is longer still.
inline constexpr std::size_t kMaxCallsFrameBytes = 3 * kMaxBridgeMessageBytes + 1024;

// One frame on the socket: its head, in the byte order of the machine (both ends run on it),
// then `size` bytes of body (the calls' text, or entries).
struct FrameHead {
  std::uint32_t kind = 0;
  std::uint32_t size = 0;
  std::uint64_t a = 0, b = 0, c = 0;
};
inline constexpr std::uint32_t kCallsFrame = 1;
inline constexpr std::uint32_t kAnswerFrame = 2;
inline constexpr std::uint32_t kPageFrame = 3;
inline constexpr std::size_t kMaxFrameBody = UINT32_MAX;

}  // namespace dornix::shell
