#include "internal/agent/node.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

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

}  // namespace
}  // namespace talvoro::agent
