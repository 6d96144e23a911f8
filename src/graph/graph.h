#pragma once
// A small state-graph runner: named nodes over one state value, joined by fixed edges and by
// conditional edges whose routing function names the next node; an entry point and the end
// marker "END". A compiled graph runs one node at a time from the entry, hands each node's
// returned state to the next and returns the state it ends with. A node runs exactly once per
// visit (no retries) and there is no step limit: a cycle ends when the state says so. A node
// error ends the run at once as "error in node NAME: cause" (the cause's kind kept).
//
//   graph::StateGraph<S> g;
//   g.AddNode("a", "First step", fa).AddNode("b", "Second step", fb);
//   g.SetEntryPoint("a");
//   g.AddEdge("a", "b");
//   g.AddConditionalEdges("b", route, {"a", graph::kEnd});
//   KV_TRY(auto runnable = g.Compile());  ...  runnable.Invoke(ctx, state);
//
// Building never fails on the spot: the first building mistake is kept and Compile reports
// it. A compiled graph is immutable; Invoke may run from many threads at once as long as the
// node and routing functions allow it. For a state the caller must still read after a failed
// run, use a pointer (StateGraph<MyState*>): the runner moves the state value into each node.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelvanto::graph {

// The end marker: an edge to it ends the run.
inline constexpr std::string_view kEnd = "END";
// The label this runner goes by (workflow descriptions, logs).
inline constexpr std::string_view kEngineName = "kelvanto-stategraph";

namespace detail {

inline constexpr size_t kEndIndex = static_cast<size_t>(-1);

// The graph's structure without its functions: names, descriptions, edges. Not a template,
// so validation and the Mermaid text are written once.
class Shape {
 public:
  struct Node {
    std::string name;
    std::string description;
  };
  struct Edge {
    std::string from;
    std::vector<std::string> targets;  // one for a fixed edge
    bool conditional = false;
    size_t route = 0;  // index of the routing function of a conditional edge
  };
  // Where a node goes next, resolved to node indexes (kEndIndex for the end marker).
  struct Next {
    bool conditional = false;
    size_t target = kEndIndex;  // fixed edge
    size_t route = 0;           // conditional edge: routing function index ...
    std::vector<std::pair<std::string, size_t>> targets;  // ... and its allowed names
  };

  void AddNode(std::string_view name, std::string_view description, bool has_func);
  void AddEdge(std::string_view from, std::string_view to);
  void AddConditional(std::string_view from, std::vector<std::string> targets, size_t route,
                      bool has_func);
  void SetEntry(std::string_view name);

  // The first building mistake, or a structural fault (no entry, an edge to an unknown node,
  // a node without or with two ways out).
  Status Validate() const;
  // Per node (in insertion order) where it goes; call after Validate succeeded.
  std::vector<Next> Plan() const;
  size_t EntryIndex() const;

  std::string Mermaid(std::string_view direction) const;
  const std::vector<Node>& nodes() const { return nodes_; }

 private:
  std::optional<size_t> Find(std::string_view name) const;
  void Fail(Error err);

  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
  std::string entry_;
  std::optional<Error> error_;
};

}  // namespace detail

template <class State>
class Runnable;

template <class State>
class StateGraph {
 public:
  using NodeFunc = std::function<Result<State>(const Context&, State)>;
  using RouteFunc = std::function<std::string(const Context&, const State&)>;

  // Names are letters, digits and "_", not starting with "__", and not "END" or "end" (they
  // double as Mermaid identifiers).
  StateGraph& AddNode(std::string_view name, std::string_view description, NodeFunc fn) {
    shape_.AddNode(name, description, static_cast<bool>(fn));
    funcs_.push_back(std::move(fn));
    return *this;
  }
  StateGraph& AddEdge(std::string_view from, std::string_view to) {
    shape_.AddEdge(from, to);
    return *this;
  }
  // The routing function must name one of `targets` (a node or kEnd); any other name ends the
  // run with an error of the node `from`.
  StateGraph& AddConditionalEdges(std::string_view from, RouteFunc route,
                                  std::vector<std::string> targets) {
    shape_.AddConditional(from, std::move(targets), routes_.size(), static_cast<bool>(route));
    routes_.push_back(std::move(route));
    return *this;
  }
  StateGraph& SetEntryPoint(std::string_view name) {
    shape_.SetEntry(name);
    return *this;
  }

  Result<Runnable<State>> Compile() const;

  // A Mermaid flowchart of the graph ("TD", "LR", ...): the start marker, the nodes in the
  // order added, the end marker, then the start edge and the edges in the order added
  // (conditional ones dotted).
  std::string Mermaid(std::string_view direction = "TD") const { return shape_.Mermaid(direction); }

  // Node names in the order added.
  std::vector<std::string> NodeNames() const {
    std::vector<std::string> names;
    for (const auto& n : shape_.nodes()) names.push_back(n.name);
    return names;
  }

 private:
  detail::Shape shape_;
  std::vector<NodeFunc> funcs_;
  std::vector<RouteFunc> routes_;
};

template <class State>
class Runnable {
 public:
  // Runs the graph from the entry until an edge reaches "END".
  Result<State> Invoke(const Context& ctx, State state) const {
    const Compiled& c = *compiled_;
    size_t current = c.entry;
    while (current != detail::kEndIndex) {
      const std::string& name = c.names[current];
      Result<State> out = c.funcs[current](ctx, std::move(state));
      if (!out) return Wrap(out.error(), "error in node {}", name);
      state = std::move(*out);
      const detail::Shape::Next& next = c.plan[current];
      if (!next.conditional) {
        current = next.target;
        continue;
      }
      const std::string chosen = c.routes[next.route](ctx, state);
      std::optional<size_t> found;
      for (const auto& [target, index] : next.targets) {
        if (target == chosen) found = index;
      }
      if (!found) {
        return Wrap(Error(fmt::format("route to unknown node \"{}\"", chosen)), "error in node {}", name);
      }
      current = *found;
    }
    return state;
  }

 private:
  friend class StateGraph<State>;
  struct Compiled {
    std::vector<std::string> names;
    std::vector<typename StateGraph<State>::NodeFunc> funcs;
    std::vector<typename StateGraph<State>::RouteFunc> routes;
    std::vector<detail::Shape::Next> plan;
    size_t entry = 0;
  };
  explicit Runnable(std::shared_ptr<const Compiled> c) : compiled_(std::move(c)) {}
  std::shared_ptr<const Compiled> compiled_;
};

template <class State>
Result<Runnable<State>> StateGraph<State>::Compile() const {
  KV_TRY(shape_.Validate());
  auto c = std::make_shared<typename Runnable<State>::Compiled>();
  c->names = NodeNames();
  c->funcs = funcs_;
  c->routes = routes_;
  c->plan = shape_.Plan();
  c->entry = shape_.EntryIndex();
  return Runnable<State>(std::move(c));
}

}  // namespace kelvanto::graph
