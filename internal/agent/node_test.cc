#include "internal/agent/node.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

namespace talvoro::agent {
namespace {

// The record of new work tells whether the node was stopping, looked at in
// the record's own step: a record made before the stop does not see it and
// the stop finds the record (and waits for it); one made after sees it, and
// the stop waits for that one too, until its refusal is out.
TEST(NodeTest, RecordOfNewWorkTellsWhetherTheNodeWasStopping) {
  const auto node = std::make_shared<Node>();
  std::optional<Node::InFlight> before(std::in_place, node, Node::Kind::kJob);
  EXPECT_FALSE(before->stopping());
  node->BeginStop();
  std::optional<Node::InFlight> after(std::in_place, node, Node::Kind::kChat);
  EXPECT_TRUE(after->stopping());
  before.reset();
  EXPECT_FALSE(node->WaitIdle(std::chrono::steady_clock::now()));
  after.reset();
  EXPECT_TRUE(node->WaitIdle(std::chrono::steady_clock::now()));
}

// The idle hook runs once each time the last piece of work ends, whatever
// its kind, and not while any is left; and once more at the next beat that
// finds the node idle.
TEST(NodeTest, IdleHookRunsWhenTheLastWorkEnds) {
  int calls = 0;
  const auto node = std::make_shared<Node>(false, [&calls] { ++calls; });
  {
    std::optional<Node::InFlight> job(std::in_place, node, Node::Kind::kJob);
    std::optional<Node::InFlight> chat(std::in_place, node, Node::Kind::kChat);
    std::optional<Node::InFlight> chat2(std::in_place, node, Node::Kind::kChat);
    chat.reset();
    job.reset();
    EXPECT_EQ(calls, 0);
    chat2.reset();
    EXPECT_EQ(calls, 1);
  }
  // Once more at the next beat of an idle node, and only once.
  node->Beat();
  EXPECT_EQ(calls, 2);
  node->Beat();
  EXPECT_EQ(calls, 2);
  {
    Node::InFlight job(node, Node::Kind::kJob);
    node->Beat();  // busy: not now
    EXPECT_EQ(calls, 2);
  }
  EXPECT_EQ(calls, 3);
  node->Beat();
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(node->inFlight().jobs, 0);
  EXPECT_EQ(node->inFlight().chats, 0);

  // Without a hook nothing runs, and the node still counts.
  const auto plain = std::make_shared<Node>();
  { Node::InFlight job(plain, Node::Kind::kJob); }
  EXPECT_EQ(plain->inFlight().jobs, 0);
}

// The pause's end of work reaches the work of that pause and of none after
// it, and leaves the stop's tokens alone. Work that ran through a pause
// resumed within its grace is still reached by the next one.
TEST(NodeTest, ThePausesEndOfWorkIsRenewedAtItsEnd) {
  Node node;
  const std::stop_token through = node.pauseEndingToken();

  node.BeginPause();  // resumed within its grace
  node.EndPause();
  EXPECT_FALSE(through.stop_requested());

  node.BeginPause();
  const std::stop_token during = node.pauseEndingToken();
  node.EndPausedWork();
  EXPECT_TRUE(through.stop_requested());
  EXPECT_TRUE(during.stop_requested());
  EXPECT_FALSE(node.ending());
  EXPECT_FALSE(node.stopping());
  node.EndPause();

  const std::stop_token after = node.pauseEndingToken();
  EXPECT_FALSE(after.stop_requested());
  node.EndWork();
  EXPECT_FALSE(after.stop_requested()) << "the stop ends work through its own token";
}

}  // namespace
}  // namespace talvoro::agent
