/*
 * Checks the graph builder and its runner end to end with GoogleTest. Most tests build a small
 * graph whose nodes log their own visits in the state, compile it, invoke it and compare the log.
 * The others look at what comes back instead of a run: the exact error text of a refused graph, or
 * the drawn Mermaid text. Error and diagram texts are compared in full, so a change of wording in
 * the graph code must be made here too.
 */
#include "graph/graph.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvanto::graph {
namespace {

// The state and the log in one: nodes append to it as it passes through them, so the value a run
// returns tells the order of visits.
struct Trace {
  std::vector<std::string> visited;
  int count = 0;
};

// A node that records its visit and counts.
StateGraph<Trace>::NodeFunc visit(std::string name) {
  // Captures the name by copy, since the returned function outlives the parameter.
  return [name](const Context&, Trace t) -> Result<Trace> {
    t.visited.push_back(name);
    // Counts visits of all nodes together, so a loop over two nodes adds 2 per round.
    ++t.count;
    return t;
  };
}

TEST(GraphTest, RunsOneNodeAtATimeAlongFixedEdges) {
  StateGraph<Trace> g;
  g.AddNode("first", "First step", visit("first"))
      .AddNode("second", "Second step", visit("second"))
      .AddNode("third", "Third step", visit("third"));
  g.SetEntryPoint("first");
  // The last node needs its edge to the end marker as well: Compile refuses a node with no way
  // out.
  g.AddEdge("first", "second").AddEdge("second", "third").AddEdge("third", std::string(kEnd));
  auto runnable = g.Compile();
  // Stops the test here on an error, since the lines below dereference the result.
  ASSERT_TRUE(runnable) << runnable.error().text();

  auto out = runnable->Invoke(Context::Background(), Trace{});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->visited, (std::vector<std::string>{"first", "second", "third"}));

  // The compiled graph keeps no run's state: a second run starts afresh from its input.
  auto again = runnable->Invoke(Context::Background(), Trace{{"given"}, 0});
  ASSERT_TRUE(again);
  // "given" stays in front because the nodes append to the input they receive, and nothing of the
  // first run appears.
  EXPECT_EQ(again->visited, (std::vector<std::string>{"given", "first", "second", "third"}));
}

TEST(GraphTest, ConditionalEdgesLoopUntilTheStateEndsIt) {
  // work -> check; check routes back to work until the count reaches the limit in the state.
  StateGraph<Trace> g;
  g.AddNode("work", "Do one unit", visit("work")).AddNode("check", "Decide", visit("check"));
  g.SetEntryPoint("work");
  g.AddEdge("work", "check");
  // The route sees the state after "check" has counted itself: 2 and 4 are below 6 and lead back
  // to "work", 6 ends the run, which makes three rounds.
  g.AddConditionalEdges(
      "check", [](const Context&, const Trace& t) { return t.count < 6 ? std::string("work") : std::string(kEnd); },
      {"work", std::string(kEnd)});
  auto runnable = g.Compile();
  ASSERT_TRUE(runnable) << runnable.error().text();

  auto out = runnable->Invoke(Context::Background(), Trace{});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->visited, (std::vector<std::string>{"work", "check", "work", "check", "work", "check"}));

  // No step limit of its own: a longer cycle runs as long as the state allows.
  StateGraph<Trace> long_loop;
  long_loop.AddNode("tick", "Count", visit("tick"));
  long_loop.SetEntryPoint("tick");
  // A node may route to itself. At 4999 it goes round once more, and at 5000 it ends, so the count
  // is exact.
  long_loop.AddConditionalEdges(
      "tick", [](const Context&, const Trace& t) { return t.count < 5000 ? std::string("tick") : std::string(kEnd); },
      {"tick", std::string(kEnd)});
  auto ticks = long_loop.Compile()->Invoke(Context::Background(), Trace{});
  ASSERT_TRUE(ticks);
  EXPECT_EQ(ticks->count, 5000);
}

TEST(GraphTest, NodeErrorEndsTheRunWrappedWithTheNodeName) {
  // A pointer state, so what happened before the failure can still be read.
  Trace trace;
  int failing_runs = 0;
  // The runner moves only the pointer from node to node; the Trace itself stays in this test,
  // which must keep it alive during the run.
  StateGraph<Trace*> g;
  g.AddNode("prepare", "Prepare", [](const Context&, Trace* t) -> Result<Trace*> {
    t->visited.push_back("prepare");
    return t;
  });
  g.AddNode("call_model", "Call", [&](const Context&, Trace* t) -> Result<Trace*> {
    ++failing_runs;
    t->visited.push_back("call_model");
    return ErrKind(ErrorKind::kCanceled, "context canceled");
  });
  // Must be a real node for the edge from "call_model" to compile; were it ever run, its name
  // would show up in the visits.
  g.AddNode("after", "Never reached", [](const Context&, Trace* t) -> Result<Trace*> {
    t->visited.push_back("after");
    return t;
  });
  g.SetEntryPoint("prepare");
  g.AddEdge("prepare", "call_model").AddEdge("call_model", "after").AddEdge("after", std::string(kEnd));
  auto runnable = g.Compile();
  ASSERT_TRUE(runnable) << runnable.error().text();

  auto out = runnable->Invoke(Context::Background(), &trace);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "error in node call_model: context canceled");
  EXPECT_TRUE(is(out.error(), ErrorKind::kCanceled));  // callers still recognise the cause
  EXPECT_EQ(failing_runs, 1);                           // no retry
  EXPECT_EQ(trace.visited, (std::vector<std::string>{"prepare", "call_model"}));
}

TEST(GraphTest, RouteToUndeclaredTargetFails) {
  StateGraph<Trace> g;
  g.AddNode("inspect", "Inspect", visit("inspect")).AddNode("tools", "Tools", visit("tools"));
  g.SetEntryPoint("inspect");
  // Compile checks the declared targets but cannot know what the function will return, so this
  // mistake shows only when the run reaches the route.
  g.AddConditionalEdges("inspect", [](const Context&, const Trace&) { return std::string("nowhere"); },
                        {"tools", std::string(kEnd)});
  // "tools" is never entered here, but without this edge Compile would refuse the graph and the
  // route would not be tested.
  g.AddEdge("tools", std::string(kEnd));
  auto out = g.Compile()->Invoke(Context::Background(), Trace{});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "error in node inspect: route to unknown node \"nowhere\"");
}

TEST(GraphTest, CompileRefusesBrokenGraphs) {
  // No case gets as far as a run, so the node's name and the route's answer do not matter. The
  // cases capture both by reference.
  const auto node = visit("x");
  const auto to_end = [](const Context&, const Trace&) { return std::string(kEnd); };
  struct Case {
    std::string name;
    std::function<void(StateGraph<Trace>&)> build;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no entry point", [&](auto& g) { g.AddNode("a", "", node).AddEdge("a", "END"); }, "graph: no entry point"},
      {"entry not a node", [&](auto& g) { g.AddNode("a", "", node).AddEdge("a", "END").SetEntryPoint("b"); },
       "graph: entry point \"b\" is not a node"},
      {"edge to unknown node",
       [&](auto& g) { g.AddNode("a", "", node).AddEdge("a", "b").SetEntryPoint("a"); },
       "graph: edge from \"a\" to unknown node \"b\""},
      {"conditional target unknown",
       [&](auto& g) { g.AddNode("a", "", node).AddConditionalEdges("a", to_end, {"END", "c"}).SetEntryPoint("a"); },
       "graph: edge from \"a\" to unknown node \"c\""},
      {"edge from unknown node",
       [&](auto& g) { g.AddNode("a", "", node).AddEdge("a", "END").AddEdge("z", "a").SetEntryPoint("a"); },
       "graph: edge from unknown node \"z\""},
      {"node without a way out",
       [&](auto& g) { g.AddNode("a", "", node).AddNode("b", "", node).AddEdge("a", "b").SetEntryPoint("a"); },
       "graph: node \"b\" has no outgoing edge"},
      {"two ways out",
       [&](auto& g) {
         // Both ways lead to the end marker and are still refused: the number of ways out counts,
         // not where they go.
         g.AddNode("a", "", node).AddEdge("a", "END").AddConditionalEdges("a", to_end, {"END"}).SetEntryPoint("a");
       },
       "graph: node \"a\" has more than one outgoing edge"},
      {"node added twice",
       [&](auto& g) { g.AddNode("a", "", node).AddNode("a", "", node).AddEdge("a", "END").SetEntryPoint("a"); },
       "graph: node \"a\" added twice"},
      {"node named END", [&](auto& g) { g.AddNode("END", "", node); }, "graph: invalid node name \"END\""},
      {"name Mermaid cannot take", [&](auto& g) { g.AddNode("a-b", "", node); }, "graph: invalid node name \"a-b\""},
      {"reserved marker name", [&](auto& g) { g.AddNode("__start__", "", node); },
       "graph: invalid node name \"__start__\""},
      {"node without function", [&](auto& g) { g.AddNode("a", "", nullptr); }, "graph: node \"a\" has no function"},
      {"conditional without targets",
       [&](auto& g) { g.AddNode("a", "", node).AddConditionalEdges("a", to_end, {}).SetEntryPoint("a"); },
       "graph: conditional edges of \"a\" name no target"},
  };
  for (const auto& c : cases) {
    // A fresh graph per case, because a graph keeps its first building mistake. Cases such as the
    // one named "END" also lack an entry point, yet the building mistake is what Compile reports.
    StateGraph<Trace> g;
    c.build(g);
    auto compiled = g.Compile();
    // A graph that compiles against expectation ends the whole test, as there is no error to read;
    // a wrong text below only marks its case and the loop goes on.
    ASSERT_FALSE(compiled) << c.name;
    EXPECT_EQ(compiled.error().text(), c.want) << c.name;
  }
}

TEST(GraphTest, MermaidText) {
  StateGraph<Trace> g;
  // Never called: the drawing takes the conditional edges from the declared targets, and needs no
  // Compile.
  const auto route = [](const Context&, const Trace&) { return std::string(kEnd); };
  g.AddNode("prepare", "Prepare request", visit("prepare"))
      .AddNode("inspect", "Inspect response", visit("inspect"))
      .AddNode("tools", "Run tools", visit("tools"));
  g.SetEntryPoint("prepare");
  g.AddEdge("prepare", "inspect");
  g.AddConditionalEdges("inspect", route, {"tools", "END"});
  g.AddEdge("tools", "prepare");
  // The boxes show node names, not descriptions. The conditional edges follow the order of their
  // target list, and "END" is drawn as __end__, an identifier no node can take because names
  // starting with "__" are refused.
  EXPECT_EQ(g.Mermaid("TD"),
            "flowchart TD\n"
            "    __start__([START])\n"
            "    prepare[\"prepare\"]\n"
            "    inspect[\"inspect\"]\n"
            "    tools[\"tools\"]\n"
            "    __end__([END])\n"
            "    __start__ --> prepare\n"
            "    prepare --> inspect\n"
            "    inspect -.-> tools\n"
            "    inspect -.-> __end__\n"
            "    tools --> prepare\n");
  // 13 characters are the whole first line: 9 for "flowchart", a space, 2 for the direction and
  // the line break.
  EXPECT_EQ(g.Mermaid("LR").substr(0, 13), "flowchart LR\n");
  // Alphabetical order would put "inspect" first, so this also shows that the names are not
  // sorted.
  EXPECT_EQ(g.NodeNames(), (std::vector<std::string>{"prepare", "inspect", "tools"}));
}

}  // namespace
}  // namespace kelvanto::graph
