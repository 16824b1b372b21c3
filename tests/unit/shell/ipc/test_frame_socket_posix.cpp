// The page bridge's framed socket on a real socket pair and the default GLib main context.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/webext/frame_socket.hpp"

namespace dornix::shell {
namespace {

struct Got {
  FrameHead head;
  std::string body;
};

// Runs the default main context until `done` holds; false when it did not within a minute.
bool run_until(const std::function<bool()>& done) {
  const gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  // Wakes the loop now and then, so that the deadline is seen even when nothing else happens.
  const guint tick = g_timeout_add(
      100, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

FrameHead head_of(std::uint32_t kind, std::uint64_t a, std::uint64_t b = 0, std::uint64_t c = 0) {
  FrameHead head;
  head.kind = kind;
  head.a = a;
  head.b = b;
  head.c = c;
  return head;
}

// Two ends of one socket pair; what `right` receives is recorded, and each end's closing.
class FrameSocketTest : public ::testing::Test {
 protected:
  void open(std::size_t right_bound) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    left = std::make_unique<FrameSocket>(
        ends[0], kMaxFrameBody, [](const FrameHead&, std::string) {}, [this] { ++left_closed; });
    right = std::make_unique<FrameSocket>(
        ends[1], right_bound,
        [this](const FrameHead& head, std::string body) {
          got.push_back({head, std::move(body)});
          if (on_got) on_got();
        },
        [this] { ++right_closed; });
  }

  std::unique_ptr<FrameSocket> left, right;
  std::vector<Got> got;
  std::function<void()> on_got;
  int left_closed = 0, right_closed = 0;
};

TEST_F(FrameSocketTest, FramesArriveWholeAndInOrderWhateverTheSocketTakesAtOnce) {
  open(kMaxFrameBody);
  // Far above what the socket holds, so most of it waits in the sender while the loop runs.
  std::string big(24 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  const std::vector<Got> sent = {{head_of(kCallsFrame, 7), "\"id\":1,\"cmd\":\"x\"}"},
                                 {head_of(kAnswerFrame, 1), big},
                                 {head_of(kPageFrame, 0, 7, 2), ""},
                                 {head_of(kPageFrame, 7, 7, 3), "[[0,{}]]"}};
  for (const auto& frame : sent) ASSERT_TRUE(left->send(frame.head, frame.body));
  ASSERT_TRUE(run_until([&] { return got.size() == sent.size(); }));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i].head.kind, sent[i].head.kind) << i;
    EXPECT_EQ(got[i].head.size, sent[i].body.size()) << i;
    EXPECT_EQ(got[i].head.a, sent[i].head.a) << i;
    EXPECT_EQ(got[i].head.b, sent[i].head.b) << i;
    EXPECT_EQ(got[i].head.c, sent[i].head.c) << i;
    EXPECT_TRUE(got[i].body == sent[i].body) << i;
  }
  EXPECT_EQ(right_closed, 0);
  EXPECT_EQ(left_closed, 0);
}

TEST_F(FrameSocketTest, WhatAPeerSentBeforeItClosedIsHandedOverBeforeTheEnd) {
  open(kMaxFrameBody);
  ASSERT_TRUE(left->send(head_of(kCallsFrame, 1), "first"));
  ASSERT_TRUE(left->send(head_of(kCallsFrame, 2), "second"));
  left.reset();
  ASSERT_TRUE(run_until([&] { return right_closed > 0; }));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, "first");
  EXPECT_EQ(got[1].body, "second");
  EXPECT_EQ(right_closed, 1);
  EXPECT_FALSE(right->open());
  EXPECT_FALSE(right->send(head_of(kAnswerFrame, 1), "late"));
}

TEST_F(FrameSocketTest, AFrameAboveTheBoundEndsTheSocketOnBothSides) {
  open(16);
  ASSERT_TRUE(left->send(head_of(kCallsFrame, 1), std::string(16, 'x')));
  ASSERT_TRUE(left->send(head_of(kCallsFrame, 2), std::string(17, 'y')));
  ASSERT_TRUE(left->send(head_of(kCallsFrame, 3), "z"));
  ASSERT_TRUE(run_until([&] { return right_closed > 0 && left_closed > 0; }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].head.a, 1u);
  EXPECT_EQ(right_closed, 1);
  EXPECT_EQ(left_closed, 1);
}

TEST_F(FrameSocketTest, WritingToAClosedPeerEndsTheSocketWithoutASignal) {
  open(kMaxFrameBody);
  right.reset();
  // A closed peer fails the write (EPIPE); the process must not get SIGPIPE for it. The frame
  // is refused, and so is every later one: the sender sends them another way.
  EXPECT_FALSE(left->send(head_of(kCallsFrame, 1), std::string(1024, 'x')));
  EXPECT_FALSE(left->open());
  EXPECT_FALSE(left->send(head_of(kCallsFrame, 2), "more"));
  ASSERT_TRUE(run_until([&] { return left_closed > 0; }));
  EXPECT_EQ(left_closed, 1);
  EXPECT_TRUE(left->take_unsent().empty());
}

std::vector<Got> numbered_frames(std::size_t count, std::size_t size) {
  std::vector<Got> frames;
  for (std::size_t n = 1; n <= count; ++n)
    frames.push_back({head_of(kPageFrame, n, 7, n), std::string(size, static_cast<char>('a' + n % 26))});
  return frames;
}

void expect_same(const Got& got, const Got& sent, const std::string& what) {
  EXPECT_EQ(got.head.kind, sent.head.kind) << what;
  EXPECT_EQ(got.head.size, sent.body.size()) << what;
  EXPECT_EQ(got.head.a, sent.head.a) << what;
  EXPECT_EQ(got.head.b, sent.head.b) << what;
  EXPECT_EQ(got.head.c, sent.head.c) << what;
  EXPECT_TRUE(got.body == sent.body) << what;
}

// Whatever way the socket ends, every frame sent reaches the peer or comes back to the sender,
// whole, in order, never both and never twice.
TEST_F(FrameSocketTest, FramesThatNeverWentWhollyOutComeBackOnceAndInOrder) {
  for (const bool peer_closes : {false, true}) {
    SCOPED_TRACE(peer_closes ? "the peer closed" : "closed by the sender");
    open(kMaxFrameBody);
    got.clear();
    left_closed = right_closed = 0;
    // Far more than the socket holds while the peer reads nothing (an odd size, so that a frame
    // is cut where the socket filled up).
    const std::vector<Got> sent = numbered_frames(64, 50001);
    for (const auto& frame : sent) ASSERT_TRUE(left->send(frame.head, frame.body));
    std::vector<Frame> unsent;
    if (peer_closes) {
      // The peer takes the first frame and closes: the rest fails in the sender's writes.
      on_got = [this] { right.reset(); };
      ASSERT_TRUE(run_until([&] { return left_closed > 0; }));
      on_got = nullptr;
      ASSERT_EQ(got.size(), 1u);
      unsent = left->take_unsent();
      // What the socket took before the peer closed went nowhere; the rest comes back.
      ASSERT_FALSE(unsent.empty());
      for (std::size_t i = 0; i < unsent.size(); ++i)
        expect_same({unsent[i].head, unsent[i].body}, sent[sent.size() - unsent.size() + i],
                    "back " + std::to_string(i));
    } else {
      unsent = left->take_unsent();
      EXPECT_FALSE(left->open());
      EXPECT_FALSE(left->send(head_of(kPageFrame, 99), "late"));
      ASSERT_TRUE(run_until([&] { return right_closed > 0; }));
      EXPECT_EQ(left_closed, 0);  // closed by its owner: nothing to tell
      ASSERT_FALSE(unsent.empty());
      ASSERT_EQ(got.size() + unsent.size(), sent.size());
      for (std::size_t i = 0; i < got.size(); ++i) expect_same(got[i], sent[i], "got " + std::to_string(i));
      for (std::size_t i = 0; i < unsent.size(); ++i)
        expect_same({unsent[i].head, unsent[i].body}, sent[got.size() + i], "back " + std::to_string(i));
    }
    EXPECT_TRUE(left->take_unsent().empty());
    left.reset();
    right.reset();
  }
}

TEST_F(FrameSocketTest, ACallbackMayDestroyItsSocket) {
  open(kMaxFrameBody);
  on_got = [this] { right.reset(); };
  for (std::uint64_t n = 1; n <= 3; ++n) ASSERT_TRUE(left->send(head_of(kCallsFrame, n), "call"));
  ASSERT_TRUE(run_until([&] { return right == nullptr; }));
  // The frames behind the first one go nowhere once their socket is gone; the peer sees the end.
  ASSERT_TRUE(run_until([&] { return left_closed > 0; }));
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(right_closed, 0);
}

}  // namespace
}  // namespace dornix::shell
