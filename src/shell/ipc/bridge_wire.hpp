#pragma once
// What the web view's side of the page bridge (src/shell/gtk) and its web-process extension
// (src/shell/webext) say to each other. Header only, without dependencies: the extension is a
// small module of its own.
//
// At start the extension gets (su): the per-process key and kBridgeProtocol.
// Calls: the extension sends kCallsMessage with (stay): the key, the token of the top document
// that made the calls, and the calls, one per line ('\n' never occurs in one: the page writes
// them as JSON). Each line is a bridge message after its key, "id":N,"cmd":...}. The reply,
// kRepliesMessage with (tay), is numbered and holds the entries answered while the calls were
// handled.
// Later answers and events: kPageMessage with (tttay) to the page: the token of the document
// whose replies it holds (0: it holds events only), the token of the document it is numbered
// for, its number and entries.
// The view numbers what it sends (replies and page messages) from 1 for the document whose
// calls it last took, in the order it sends them; the extension hands them over in that order.
// Entries: a JSON array of [ID, REPLY] (REPLY as the core writes it) and [0, DELIVERY] (one
// event delivery, as delivery_json writes it), in the order they were made.
#include <cstddef>
#include <string_view>

namespace dornix::shell {

// Raised whenever the two sides' messages change, so that an extension of another build is
// never taken for this one.
inline constexpr unsigned kBridgeProtocol = 1;
// The extension's file name, in the folder of the running executable.
inline constexpr std::string_view kBridgeExtensionFile = "dornix-bridge.so";
inline constexpr const char* kCallsMessage = "dornix-bridge-calls";
inline constexpr const char* kRepliesMessage = "dornix-bridge-replies";
inline constexpr const char* kPageMessage = "dornix-bridge-page";
inline constexpr const char* kInitType = "(su)";
inline constexpr const char* kCallsType = "(stay)";
inline constexpr const char* kRepliesType = "(tay)";
inline constexpr const char* kPageType = "(tttay)";
// The longest bridge message taken (the key with its frame and one call), in UTF-8 bytes: far
// above any real page call, and a bound on what a page can make the shell copy and hold.
inline constexpr std::size_t kMaxBridgeMessageBytes = 16 * 1024 * 1024;

}  // namespace dornix::shell
