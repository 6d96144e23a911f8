/*
 * Collects a graph's nodes and edges by name, checks them as a whole, and turns them into an
 * index-based plan or a Mermaid flowchart. The adding calls return nothing; the first mistake is
 * stored and comes out of Validate. Plan and EntryIndex dereference name lookups unchecked, so
 * Validate must have succeeded first, with nothing added since. Mermaid has no such need and can
 * draw an unfinished graph.
 */
#include "graph/graph.h"

#include <fmt/format.h>

namespace kelvanto::graph::detail {

namespace {

constexpr std::string_view kStartId = "__start__";
constexpr std::string_view kEndId = "__end__";

// Names double as Mermaid identifiers: plain word characters, none of Mermaid's keywords or
// the markers' own identifiers.
bool validName(std::string_view name) {
  if (name.empty() || name.starts_with("__") || name == kEnd || name == "end") return false;
  for (char c : name) {
    // ASCII ranges only, whatever the locale: "fetch_2" passes, "fetch-2" and accented letters do
    // not.
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!word) return false;
  }
  return true;
}

std::string_view mermaidId(std::string_view name) { return name == kEnd ? kEndId : name; }

}  // namespace

// Later errors are often consequences of the first, so only the first is kept.
void Shape::Fail(Error err) {
  if (!error_) error_ = std::move(err);
}

// The position found is also the node's index in Plan's result.
std::optional<size_t> Shape::Find(std::string_view name) const {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].name == name) return i;
  }
  return std::nullopt;
}

void Shape::AddNode(std::string_view name, std::string_view description, bool has_func) {
  if (!validName(name)) return Fail(Error(fmt::format("graph: invalid node name \"{}\"", name)));
  if (Find(name)) return Fail(Error(fmt::format("graph: node \"{}\" added twice", name)));
  if (!has_func) return Fail(Error(fmt::format("graph: node \"{}\" has no function", name)));
  nodes_.push_back(Node{std::string(name), std::string(description)});
}

// Names are not checked until Validate, so an edge may be added before its nodes.
void Shape::AddEdge(std::string_view from, std::string_view to) {
  edges_.push_back(Edge{std::string(from), {std::string(to)}, false, 0});
}

void Shape::AddConditional(std::string_view from, std::vector<std::string> targets, size_t route,
                           bool has_func) {
  if (!has_func) return Fail(Error(fmt::format("graph: conditional edges of \"{}\" have no function", from)));
  if (targets.empty()) return Fail(Error(fmt::format("graph: conditional edges of \"{}\" name no target", from)));
  edges_.push_back(Edge{std::string(from), std::move(targets), true, route});
}

void Shape::SetEntry(std::string_view name) { entry_ = std::string(name); }

// The stored error goes first: a refused node would otherwise surface as an edge to an unknown
// node. Cycles and unreachable nodes pass.
Status Shape::Validate() const {
  if (error_) return std::unexpected(*error_);
  if (entry_.empty()) return Err("graph: no entry point");
  if (!Find(entry_)) return Err("graph: entry point \"{}\" is not a node", entry_);
  std::vector<int> ways_out(nodes_.size(), 0);
  for (const Edge& e : edges_) {
    const std::optional<size_t> from = Find(e.from);
    if (!from) return Err("graph: edge from unknown node \"{}\"", e.from);
    // Counts edge records, not targets: one conditional edge with three targets is one way out,
    // but separate edges a to b and a to c are refused.
    if (++ways_out[*from] > 1) return Err("graph: node \"{}\" has more than one outgoing edge", e.from);
    for (const std::string& to : e.targets) {
      if (to != kEnd && !Find(to)) return Err("graph: edge from \"{}\" to unknown node \"{}\"", e.from, to);
    }
  }
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (ways_out[i] == 0) return Err("graph: node \"{}\" has no outgoing edge", nodes_[i].name);
  }
  return Ok();
}

// With nodes a, b and edges a to b, b to kEnd, plan[0].target is 1 and plan[1].target is
// kEndIndex. Having exactly one edge per node means no entry is overwritten or left blank.
std::vector<Shape::Next> Shape::Plan() const {
  auto index = [&](const std::string& name) { return name == kEnd ? kEndIndex : *Find(name); };
  std::vector<Next> plan(nodes_.size());
  for (const Edge& e : edges_) {
    Next& next = plan[*Find(e.from)];
    next.conditional = e.conditional;
    next.route = e.route;
    if (!e.conditional) {
      next.target = index(e.targets.front());
      continue;
    }
    // Each name stays paired with its index, in the order the targets were given.
    for (const std::string& to : e.targets) next.targets.emplace_back(to, index(to));
  }
  return plan;
}

size_t Shape::EntryIndex() const { return *Find(entry_); }

std::string Shape::Mermaid(std::string_view direction) const {
  bool reaches_end = false;
  for (const Edge& e : edges_) {
    for (const std::string& to : e.targets) reaches_end = reaches_end || to == kEnd;
  }
  std::string out = fmt::format("flowchart {}\n", direction);
  out += fmt::format("    {}([START])\n", kStartId);
  for (const Node& n : nodes_) out += fmt::format("    {}[\"{}\"]\n", n.name, n.name);
  if (reaches_end) out += fmt::format("    {}([END])\n", kEndId);
  if (!entry_.empty()) out += fmt::format("    {} --> {}\n", kStartId, entry_);
  for (const Edge& e : edges_) {
    const std::string_view arrow = e.conditional ? "-.->" : "-->";
    // A conditional edge from a to b and c gives two dotted lines, "a -.-> b" and "a -.-> c".
    for (const std::string& to : e.targets) {
      out += fmt::format("    {} {} {}\n", e.from, arrow, mermaidId(to));
    }
  }
  return out;
}

}  // namespace kelvanto::graph::detail
