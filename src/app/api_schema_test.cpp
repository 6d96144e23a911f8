// The API schema (src/rpc/api/methods.json) is what the page's TypeScript types are generated
// from; these tests hold it to what the application binds: the same method names, the same
// argument counts and kinds as the C++ signatures, and results that match the declared types.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/app_test_fixture.h"
#include "base/files.h"
#include "base/text.h"
#include "tests/support/stderr_capture.h"

namespace kelvanto::app {
namespace {

using base::Json;
using namespace app::testing;
using kelvanto::testing::StderrCapture;
using kelvanto::testing::TempHome;

// ---- the schema's type expressions ----

struct Type {
  // "string", "int", "double", "bool", "void", "json", "list", "map", "record", "partial".
  std::string kind;
  std::string record;           // record and partial
  // A Type contains a Type, so the element is held through a pointer. Copies of a Type share the
  // same element, and it stays null for kinds other than list and map.
  std::shared_ptr<Type> elem;   // list and map
  bool nullable = false;
};

// The parsed schema that ParseType and Check look names up in. Field types stay as text and are
// parsed only when a value reaches them, which lets a record refer to itself without endless
// recursion.
struct Schema {
  // Record name -> field name (without "?") -> (type text, optional).
  std::map<std::string, std::map<std::string, std::pair<std::string, bool>>> records;
  // Method name -> object with "args", a list whose entries carry the type text at index 1, and
  // "result", the type text of what the method returns.
  Json methods;
  // Event name -> type text of its payload.
  Json events;
};

// Peels one layer per call, outermost first, and recurses on the shorter text. "P[] | null" loses
// its null suffix, then "P[]" becomes a list, then "P" is found among the records, giving a
// nullable list of P. Where the suffix stands decides what may be null: in "map<string | null>" it
// is the values, not the map. A name found in the records is not followed into its fields.
Result<Type> ParseType(std::string_view text, const Schema& schema) {
  std::string t(base::TrimSpace(text));
  Type out;
  if (t.ends_with("| null")) {
    // Only the six characters of "| null" are cut; the space left before them is removed by the
    // trim at the start of the recursive call.
    out = KV_TRY(ParseType(std::string_view(t).substr(0, t.size() - 6), schema));
    out.nullable = true;
    return out;
  }
  if (t.ends_with("[]")) {
    out.kind = "list";
    out.elem = std::make_shared<Type>(KV_TRY(ParseType(std::string_view(t).substr(0, t.size() - 2), schema)));
    return out;
  }
  // Drops the prefix and the closing ">": for "map<int>" that is 8 - 4 - 1 = 3 characters, "int".
  // The view points into t, so it must not outlive this call.
  auto inner = [&](std::string_view prefix) { return std::string_view(t).substr(prefix.size(), t.size() - prefix.size() - 1); };
  if (t.starts_with("map<") && t.ends_with(">")) {
    out.kind = "map";
    out.elem = std::make_shared<Type>(KV_TRY(ParseType(inner("map<"), schema)));
    return out;
  }
  if (t.starts_with("partial<") && t.ends_with(">")) {
    out.kind = "partial";
    out.record = std::string(base::TrimSpace(inner("partial<")));
    // Only a record name is accepted here, so "partial<int>" is an error although "int" alone is a
    // valid type.
    if (!schema.records.count(out.record)) return Err("partial of unknown record {}", out.record);
    return out;
  }
  static const std::set<std::string> kPrimitives = {"string", "int", "double", "bool", "void", "json"};
  if (kPrimitives.count(t)) {
    out.kind = t;
    return out;
  }
  if (!schema.records.count(t)) return Err("unknown type {}", base::Quote(t));
  out.kind = "record";
  out.record = t;
  return out;
}

// Every place where `value` differs from `type`, as "path: what".
void Check(const Json& value, const Type& type, const Schema& schema, const std::string& path, bool partial,
           std::vector<std::string>* errors) {
  // Adds one entry and lets the walk go on, so a single call can report several mismatches in
  // different places.
  auto fail = [&](std::string_view what) { errors->push_back(path + ": " + std::string(what) + ", got " + value.dump()); };
  // Null is settled here for the types that allow it. For any other type it falls through to the
  // branch of its kind, which reports it like any wrong value.
  if (value.is_null() && (type.nullable || type.kind == "json" || type.kind == "void")) return;
  const std::string& k = type.kind;
  if (k == "json") return;
  if (k == "string") {
    if (!value.is_string()) fail("want a string");
  } else if (k == "int") {
    // A number held as floating point fails even in a "double"-like position of an int: 1.5 is
    // reported, 1 passes.
    if (!value.is_number_integer()) fail("want an integer");
  } else if (k == "double") {
    // Whole numbers pass too, since JSON does not require a decimal point in a number.
    if (!value.is_number()) fail("want a number");
  } else if (k == "bool") {
    if (!value.is_boolean()) fail("want a boolean");
  } else if (k == "void") {
    // Null has already returned above, so whatever arrives here is a value where none may be.
    fail("want null");
  } else if (k == "list") {
    // Returns at once, because the loop below would otherwise walk a value that is not a list.
    if (!value.is_array()) return fail("want a list");
    for (size_t i = 0; i < value.size(); ++i)
      Check(value[i], *type.elem, schema, path + "[" + std::to_string(i) + "]", partial, errors);
  } else if (k == "map") {
    if (!value.is_object()) return fail("want an object");
    for (const auto& [key, v] : value.items()) Check(v, *type.elem, schema, path + "." + key, partial, errors);
  } else {
    if (!value.is_object()) return fail("want a " + type.record + " object");
    // Once set, this is handed down to nested lists, maps and records. With partial<P>, {"q":
    // [{}]} passes although the inner P lacks its required "a".
    const bool all_optional = partial || k == "partial";
    // at() throws for an unknown name; ParseType has already refused types whose record is not in
    // the schema.
    const auto& fields = schema.records.at(type.record);
    for (const auto& [name, decl] : fields) {
      auto it = value.find(name);
      // Optional means the field may be absent. A field that is present is still checked in full,
      // so null in an optional field fails unless its type also ends in "| null".
      if (it == value.end()) {
        if (!decl.second && !all_optional) errors->push_back(path + "." + name + ": missing");
        continue;
      }
      auto field_type = ParseType(decl.first, schema);
      // A field type that does not parse is reported as a mismatch at that path, and the other
      // fields are still checked.
      if (!field_type) {
        errors->push_back(path + "." + name + ": " + field_type.error().text());
        continue;
      }
      Check(*it, *field_type, schema, path + "." + name, all_optional, errors);
    }
    // The loop above goes from declared fields to the value; this one goes the other way and finds
    // fields the schema does not know. It applies to partial records as well.
    for (const auto& [key, v] : value.items())
      if (!fields.count(key)) errors->push_back(path + "." + key + ": not declared in " + type.record);
  }
}

// An empty result means the value matches. A type text that does not parse gives exactly one
// entry, the parse error. Paths start at "$", as in "$.q[0].a".
std::vector<std::string> Mismatches(const Json& value, std::string_view type_text, const Schema& schema) {
  std::vector<std::string> errors;
  auto type = ParseType(type_text, schema);
  if (!type) return {type.error().text()};
  Check(value, *type, schema, "$", false, &errors);
  return errors;
}

// The kind the binder records for a C++ signature matches the schema's type: "json" in C++
// takes anything the schema says, and a record may be declared partial.
bool KindMatches(const std::string& cpp, const Type& declared) {
  // This holds in one direction only: a C++ "string" does not match a schema "json". Only the
  // outer kind is compared, not record names, element types or nullability.
  if (cpp == "json") return true;
  if (cpp == "record") return declared.kind == "record" || declared.kind == "partial";
  return cpp == declared.kind;
}

// Uses EXPECT and early returns because gtest's ASSERT macros need a function returning void. On
// failure the caller gets an empty Schema, so tests that loop over it must guard against passing
// with nothing checked.
Schema LoadSchema() {
  Schema s;
  auto text = base::ReadFile(KV_API_SCHEMA);
  EXPECT_TRUE(text) << KV_API_SCHEMA;
  if (!text) return s;
  auto json = base::ParseJson(*text);
  EXPECT_TRUE(json) << json.error().text();
  if (!json) return s;
  for (const auto& [name, fields] : (*json)["types"].items()) {
    auto& rec = s.records[name];
    for (const auto& [field, type] : fields.items()) {
      // A key "b?" is stored as field "b" with optional set to true.
      const bool optional = field.ends_with("?");
      rec[optional ? field.substr(0, field.size() - 1) : field] = {type.get<std::string>(), optional};
    }
  }
  s.methods = (*json)["methods"];
  s.events = (*json)["events"];
  return s;
}

TEST(ApiSchema, TypeChecksCatchWrongMissingAndUndeclaredFields) {
  Schema s;
  // "q" refers back to P, so the cases below cover nesting. {"a": 1, "q": [{"a": "x", "z": 0}]}
  // gives two errors: $.q[0].a is not an integer and $.q[0].z is not declared.
  s.records["P"] = {{"a", {"int", false}}, {"b", {"string", true}}, {"q", {"P[] | null", true}}};
  struct Case {
    const char* type;
    const char* value;
    size_t errors;
  } cases[] = {
      {"P", R"({"a": 1})", 0},
      {"P", R"({"a": 1, "b": "x", "q": [{"a": 2}]})", 0},
      {"P", R"({"a": 1.5})", 1},
      {"P", R"({"b": "x"})", 1},
      {"P", R"({"a": 1, "c": 2})", 1},
      {"P", R"({"a": 1, "q": [{"a": "x", "z": 0}]})", 2},
      {"partial<P>", R"({"q": [{}]})", 0},
      {"partial<P>", R"({"z": 1})", 1},
      {"map<int>", R"({"x": 1, "y": "2"})", 1},
      {"string[] | null", "null", 0},
      {"string[]", "null", 1},
      {"void", "null", 0},
      {"void", "0", 1},
      {"json", R"({"anything": [1]})", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Mismatches(Json::parse(c.value), c.type, s).size(), c.errors) << c.type << " " << c.value;
  EXPECT_FALSE(ParseType("Nope", s));
  EXPECT_FALSE(ParseType("partial<int>", s));
}

TEST(ApiSchema, EveryTypeExpressionNamesKnownTypes) {
  Schema s = LoadSchema();
  // Without this, a schema that failed to load would leave the loops below empty and the test
  // would pass.
  ASSERT_FALSE(s.records.empty());
  for (const auto& [name, fields] : s.records)
    for (const auto& [field, decl] : fields) EXPECT_TRUE(ParseType(decl.first, s)) << name << "." << field;
  for (const auto& [name, m] : s.methods.items()) {
    EXPECT_TRUE(ParseType(m["result"].get<std::string>(), s)) << name;
    for (const auto& arg : m["args"]) EXPECT_TRUE(ParseType(arg[1].get<std::string>(), s)) << name;
  }
  for (const auto& [name, payload] : s.events.items()) EXPECT_TRUE(ParseType(payload.get<std::string>(), s)) << name;
}

// Binds a whole App to a configuration written in a temporary home, without running the services'
// start-up.
class ApiSchemaBindings : public ::testing::Test {
 protected:
  // The file must be written before ReloadConfig reads it. The reload also triggers the
  // configuration's change hooks, which build the models and the agent that some of the called
  // methods use.
  ApiSchemaBindings() {
    WriteText(ConfigFile(), R"({
      "providers": {"list": [
        {"name": "openai", "baseURL": "https://a.example/v1", "apiKey": "sk-plain",
         "models": ["gpt-a", "gpt-b"], "defaultModel": "gpt-a",
         "capabilities": {"models": {"gpt-a": {"image": true}}}},
        {"name": "local", "models": []}
      ]},
      "agents": {"defaults": {"model": {"primary": "openai/gpt-a", "fallbacks": ["openai/gpt-b"]}}},
      "tools": {"securityLevel": "confirm"}
    })");
    app_.RegisterBindings(b_);
    auto loaded = b_.Call("ReloadConfig", Json::array());
    EXPECT_TRUE(loaded) << loaded.error().text();
  }
  // Runs before the members are destroyed, so the temporary home and the stderr capture still
  // exist while logging is reset.
  ~ApiSchemaBindings() override { log::Reset(); }

  // Members are built in this order: creds_ must come before app_, which takes it in its hooks.
  // Destruction is in reverse, so b_ goes before the app_ whose methods it holds.
  TempHome home_;
  StderrCapture err_;
  std::shared_ptr<platform::MemoryCredentialBackend> creds_ = std::make_shared<platform::MemoryCredentialBackend>();
  App app_{kAppName, kAppVersion, InstantHooks(creds_)};
  rpc::Bindings b_;
  Schema schema_ = LoadSchema();
};

TEST_F(ApiSchemaBindings, BoundMethodsAreExactlyTheSchemasMethodsWithTheSameSignatures) {
  // Names are compared both ways with EXPECT, so one run lists every difference before signatures
  // are looked at.
  std::set<std::string> bound;
  for (const auto& name : b_.Names()) bound.insert(name);
  std::set<std::string> declared;
  for (const auto& [name, m] : schema_.methods.items()) declared.insert(name);
  for (const auto& name : bound)
    EXPECT_TRUE(declared.count(name)) << name << " is bound but missing from src/rpc/api/methods.json";
  for (const auto& name : declared)
    EXPECT_TRUE(bound.count(name)) << name << " is in src/rpc/api/methods.json but not bound";

  for (const auto& name : bound) {
    // Already reported above; indexing the schema with an undeclared name would also insert an
    // empty entry.
    if (!declared.count(name)) continue;
    const Json& m = schema_.methods[name];
    auto shape = b_.Shape(name);
    ASSERT_TRUE(shape) << name << " is not bound through rpc::Bind";
    // Fatal, because the loop below indexes both argument lists with the same i.
    ASSERT_EQ(shape->args.size(), m["args"].size()) << name << ": argument count";
    for (size_t i = 0; i < shape->args.size(); ++i) {
      auto type = ParseType(m["args"][i][1].get<std::string>(), schema_);
      ASSERT_TRUE(type) << name;
      EXPECT_TRUE(KindMatches(shape->args[i], *type))
          << name << " argument " << i + 1 << ": C++ takes " << shape->args[i] << ", schema says "
          << m["args"][i][1];
    }
    auto result = ParseType(m["result"].get<std::string>(), schema_);
    ASSERT_TRUE(result) << name;
    EXPECT_TRUE(KindMatches(shape->result, *result))
        << name << " result: C++ gives " << shape->result << ", schema says " << m["result"];
  }
}

TEST_F(ApiSchemaBindings, ResultsAndSampleArgumentsMatchTheirDeclaredTypes) {
  auto layout = b_.Call("GetUILayout", Json::array());
  ASSERT_TRUE(layout) << layout.error().text();
  // Starting from the layout the application itself returned keeps the other fields as they were,
  // and only these two are changed for SaveUILayout.
  Json changed_layout = *layout;
  changed_layout["lastBotId"] = "bot-1";
  changed_layout["lastSessionByBot"] = Json{{"bot-1", "s-1"}};
  const Json patch = Json::parse(R"({
    "providers": {"list": [{"name": "openai", "baseURL": "https://b.example/v1", "apiKey": "",
                            "models": ["gpt-a"]}]},
    "agents": {"defaults": {"prompt": {"policyMode": "strict"}}},
    "tools": {"securityLevel": "strict"}
  })");
  WriteText(home_.home() / "note.txt", "preview me");
  const Json ticket_input = {{"rawTarget", ""}, {"normalizedPath", (home_.home() / "note.txt").string()},
                             {"kindHint", "markdown"}, {"sessionID", "s1"}};
  // Calls whose arguments and results are checked; methods with side effects outside the
  // test's home (network, processes) are left out.
  const std::vector<std::pair<std::string, Json>> calls = {
      {"GetAppVersion", Json::array()},
      {"GetConfig", Json::array()},
      {"SaveConfig", Json::array({patch})},
      {"GetConfig", Json::array()},
      {"ReloadConfig", Json::array()},
      {"BrowserStatus", Json::array()},
      {"SetBrowserEnabled", Json::array({true})},
      {"IsBrowserEnabled", Json::array()},
      {"CloseBrowser", Json::array()},
      {"ListAvailableModels", Json::array()},
      {"ResetChat", Json::array({""})},
      {"SessionInfo", Json::array()},
      {"GetUILayout", Json::array()},
      {"SaveUILayout", Json::array({changed_layout})},
      {"LogDates", Json::array()},
      {"GetLogs", Json::array({"", 500, "INFO"})},
      {"GetLogPath", Json::array()},
      {"ClearLogs", Json::array()},
      {"StatLocalPreviewPath", Json::array({(home_.home() / "note.txt").string()})},
      {"StatLocalPreviewPath", Json::array({(home_.home() / "missing").string()})},
      {"ListLocalPreviewDirectory", Json::array({home_.home().string(), 10})},
      {"ReadLocalPreviewTextFile", Json::array({(home_.home() / "note.txt").string(), 0})},
      {"CreatePreviewTicket", Json::array({ticket_input})},
      {"StopPreviewDaemon", Json::array()},
      {"GetChatStreamSnapshot", Json::array({"bot-1", "s-1"})},
      {"GetLiteratureStats", Json::array()},
      {"ListLiteraturePapers", Json::array({"local", 200})},
      {"ListLiteratureTasks", Json::array({100})},
  };
  // The calls run in list order and share state: GetConfig is checked before and after SaveConfig,
  // and the logs are read before they are cleared.
  for (const auto& [name, args] : calls) {
    ASSERT_TRUE(schema_.methods.contains(name)) << name;
    const Json& m = schema_.methods[name];
    // Sample arguments are held to the schema before the call, so a sample the method accepts but
    // the schema does not describe is reported too.
    for (size_t i = 0; i < args.size(); ++i)
      for (const auto& e : Mismatches(args[i], m["args"][i][1].get<std::string>(), schema_))
        ADD_FAILURE() << name << " argument " << i + 1 << " " << e;
    auto r = b_.Call(name, args);
    // A call that fails ends the test here. StatLocalPreviewPath for the missing file must
    // therefore succeed and describe the absence in its result.
    ASSERT_TRUE(r) << name << ": " << r.error().text();
    for (const auto& e : Mismatches(*r, m["result"].get<std::string>(), schema_)) ADD_FAILURE() << name << " " << e;
  }
  // The provider's key is never sent to the page.
  auto cfg = b_.Call("GetConfig", Json::array());
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["providers"]["list"][0]["apiKey"], "");
}

}  // namespace
}  // namespace kelvanto::app
