/*
 * Pins down how JSON text becomes values, how values are written back, and how a document is laid
 * over a record that holds defaults. Several parser tests run the library's own parser on the same
 * text and compare values, number kinds, key order and error words, so a difference between the
 * two fails here. The decoder tests go from scalars to lists and maps, and end with two small
 * records whose decoders chain their fields and report the first error. Each test builds its own
 * values, so the tests can run in any order.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <limits>

#include <fmt/format.h>

#include "base/text.h"

namespace kelvanto::base {
namespace {

TEST(ParseJson, AcceptsOneValueWithSurroundingSpace) {
  auto j = ParseJson(" \n{\"a\": [1, 2.5, \"x\", null, true]}\t ");
  ASSERT_TRUE(j.has_value()) << j.error().text();
  EXPECT_EQ((*j)["a"][0].get<int64_t>(), 1);
  EXPECT_DOUBLE_EQ((*j)["a"][1].get<double>(), 2.5);
  EXPECT_TRUE((*j)["a"][3].is_null());
}

TEST(ParseJson, RejectsMalformedTextWithReadableReason) {
  // One text per way to fail: nothing at all, an unclosed object, text after the value, trailing
  // commas, a comment, a cut literal and a second value.
  for (std::string_view text : {"", "{", "{} x", "[1,]", "{\"a\":1,}", "// c\n{}", "nul", "1 2"}) {
    auto j = ParseJson(text);
    ASSERT_FALSE(j.has_value()) << text;
    EXPECT_TRUE(is(j.error(), ErrorKind::kInvalid)) << text;
    // The library starts its messages with an exception name and number in brackets; callers
    // should get only the reason behind it.
    EXPECT_FALSE(j.error().text().starts_with("[json.exception")) << j.error().text();
    EXPECT_NE(j.error().text().find("syntax error"), std::string::npos) << j.error().text();
  }
}

// The parser quotes the token it stopped at, which can end inside a multi-byte character.
TEST(ParseJson, ErrorTextsAreValidUtf8) {
  // é is the two bytes C3 A9: a quote that stopped after C3 would leave half a character in the
  // error text.
  for (std::string_view text : {"{\"a\" \u00e9}", "[\u00e9]", "{\"a\":\u4e2d\u6587}", "[\U0001F600", "{\"\u00e9\" 1}"}) {
    auto j = ParseJson(text);
    ASSERT_FALSE(j.has_value()) << text;
    EXPECT_TRUE(ValidUTF8(j.error().text())) << Quote(j.error().text());
  }
}

TEST(ParseJson, RefusesARawNulAnywhere) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length, so bytes after \0 belong to the text. Passed as a plain C
  // string, the first case would end at the NUL and read as a valid {"a":1}.
  for (std::string_view text : {"{\"a\":1}\0{\"b\":2}"sv, "[]\0"sv, "\0"sv, "1\0"sv, "{\"a\":\0 1}"sv, "[\"x\0\"]"sv}) {
    auto j = ParseJson(text);
    // The message is built only when the assertion fails, which is when j does hold a value to
    // dump.
    ASSERT_FALSE(j.has_value()) << Quote(text) << " read as " << DumpJson(*j);
    EXPECT_TRUE(is(j.error(), ErrorKind::kInvalid));
  }
  // Offsets count from zero: {"a":1} fills bytes 0 to 6, so the NUL is at 7.
  EXPECT_EQ(ParseJson("{\"a\":1}\0{\"b\":2}"sv).error().text(), "syntax error: invalid character '\\x00' at offset 7");
  // Escaped, it is an ordinary character.
  auto escaped = ParseJson("[\"a\\u0000b\"]");
  ASSERT_TRUE(escaped.has_value());
  // The explicit length 3 is needed because the one-argument constructor would stop at the NUL and
  // give "a".
  EXPECT_EQ((*escaped)[0].get<std::string>(), std::string("a\0b", 3));
}

TEST(ParseJson, InvalidUtf8InStringsBecomesReplacementCharacters) {
  // One stray FF and the cut sequence E2 82 make three bad bytes, hence three U+FFFD. The literal
  // is split before b because b is a hex digit and would be taken into the \x82 escape.
  auto j = ParseJson("{\"k\": \"a\xff\xE2\x82" "b\"}");
  ASSERT_TRUE(j.has_value()) << j.error().text();
  EXPECT_EQ((*j)["k"].get<std::string>(), "a\uFFFD\uFFFD\uFFFD" "b");
  EXPECT_FALSE(ParseJson("[1, \xff]").has_value());  // outside a string it is still an error
}

TEST(ParseJson, RefusesNestingBeyondTenThousand) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(ParseJson(nested(10000)).has_value());
  auto deep = ParseJson(nested(10001));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().text(), "exceeded max depth");
  // Brackets inside strings do not count.
  EXPECT_TRUE(ParseJson("[\"" + std::string(20000, '[') + "\\\"\"]").has_value());
  // Far past the limit and never closed: the reader has to return an error here, not run out of
  // stack.
  EXPECT_FALSE(ParseJson(std::string(200000, '{')).has_value());
}

TEST(ParseJson, InputDepthLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(ParseJson(nested(kMaxInputDepth), kMaxInputDepth).has_value());
  auto deep = ParseJson(nested(kMaxInputDepth + 1), kMaxInputDepth);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().text(), "exceeded max depth");
  // Objects and arrays count alike; siblings do not add up.
  std::string objects;
  // Wraps the 1 in exactly 64 objects, which is allowed; the array put around them below makes 65
  // levels, which is not.
  for (int i = 0; i < kMaxInputDepth; ++i) objects += "{\"k\":";
  objects += "1" + std::string(kMaxInputDepth, '}');
  EXPECT_TRUE(ParseJson(objects, kMaxInputDepth).has_value());
  EXPECT_FALSE(ParseJson("[" + objects + "]", kMaxInputDepth).has_value());
  // The outer array plus 63 levels in either sibling is 64 deep, although 127 arrays are opened in
  // all. A counter that did not go down at a closing bracket would refuse this.
  EXPECT_TRUE(ParseJson("[" + nested(kMaxInputDepth - 1) + "," + nested(kMaxInputDepth - 1) + "]", kMaxInputDepth)
                  .has_value());
}

TEST(ParseJson, KeepsKeyOrder) {
  auto j = ParseJson(R"({"z":1,"a":2,"m":3})");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(DumpJson(*j), R"({"z":1,"a":2,"m":3})");
}

// Same value, same kinds of number (signed, unsigned, float), same key order, at every depth.
bool SameDocument(const Json& a, const Json& b) {
  // The library's == takes 1 and 1.0 as equal, so the type is compared as well, and the walk below
  // repeats that for each child.
  if (a.type() != b.type() || a != b) return false;
  if (a.is_object()) {
    // Equal sizes let the loop advance both iterators while testing only the first for its end.
    if (a.size() != b.size()) return false;
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !SameDocument(*ia, *ib)) return false;
    }
  }
  if (a.is_array()) {
    // Arrays of different lengths were already told apart by the != above, so b[i] exists for
    // every i.
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameDocument(a[i], b[i])) return false;
    }
  }
  return true;
}

// Large strings are read in runs: the document is the one the library's own parser builds, and
// the texts it refuses are refused with its words.
TEST(ParseJson, ReadsEveryValueAsTheLibraryDoes) {
  const std::string deep = std::string(300, '[') + "1" + std::string(300, ']');
  // The first row ends on the integer limits: the largest unsigned and the smallest signed 64-bit
  // value. The second goes one past each, where the library falls back to a double. 1e-400 is too
  // small for a double but still valid, unlike 1e400 in the list of refused texts.
  const std::vector<std::string> valid = {
      R"({"a":1,"b":-1,"c":1.5,"d":-0,"e":0.0,"f":1e3,"g":-2E-2,"h":18446744073709551615,"i":-9223372036854775808})",
      R"({"big":18446744073709551616,"neg":-9223372036854775809,"tiny":1e-400})",
      R"( ["x", true, false, null, {}, [], {"k":[{"n":null}]}] )",
      R"({"s":"a\"b\\c\/d\b\f\n\r\t\u0041\u00e9\u4e2d\ud83d\ude00\u0000e"})",
      R"({"dup":1,"other":2,"dup":3})",
      "\xEF\xBB\xBF{\"bom\":1}",
      "{\"raw\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}",
      deep,
      "\"" + std::string(100000, 'y') + "\\n" + std::string(100000, 'z') + "\"",
      "0", "-1", "\"\"",
  };
  // Texts in this list must be well-formed UTF-8: ParseJson replaces bad bytes inside strings,
  // while Json::parse throws on them, so the two could not be compared.
  for (const std::string& text : valid) {
    auto ours = ParseJson(text);
    ASSERT_TRUE(ours) << text.substr(0, 80) << ": " << ours.error().text();
    EXPECT_TRUE(SameDocument(*ours, Json::parse(text))) << text.substr(0, 80);
  }
  const std::vector<std::string> invalid = {
      "", "{", R"({"a":})", R"({"a" 1})", R"([1,])", R"({"a":1,})", "01", "1.", ".5", "-", "1e", "+1", "tru",
      "1e400", R"("\ud800")", R"("\udc00x")", R"("\x")", "\"a\tb\"", R"("abc)", "[1] 2", "nul", "{\"a\":1}}",
  };
  for (const std::string& text : invalid) {
    auto ours = ParseJson(text);
    ASSERT_FALSE(ours) << text;
    std::string theirs;
    try {
      // If the library accepted the text, theirs would stay empty and could not end with our
      // reason.
      const Json unused = Json::parse(text);
      (void)unused;
    } catch (const Json::exception& e) {
      theirs = e.what();
    }
    // Only the ending is compared because e.what() still carries the library's bracketed prefix.
    EXPECT_TRUE(theirs.ends_with(ours.error().text())) << text << ": " << ours.error().text() << " / " << theirs;
  }
}

// Whichever reader takes the text (ours, or the library's for an integer past 64 bits), a
// repeated key keeps its first place and takes the last value, in small objects and in objects
// of many members alike.
TEST(ParseJson, ARepeatedKeyKeepsItsFirstPlaceAndTakesTheLastValue) {
  // With 3 members this writes k0, k1, k2, then k2, k1, k0 with string values, then last: seven
  // pairs that must read as four members.
  auto object = [](int members, const std::string& last) {
    std::string text = "{";
    for (int i = 0; i < members; ++i) text += fmt::format("\"k{}\":{},", i, i);
    // Every key again, in reverse, with other values; then one more member.
    for (int i = members - 1; i >= 0; --i) text += fmt::format("\"k{}\":\"again {}\",", i, i);
    return text + "\"last\":" + last + "}";
  };
  for (const std::string& last : {std::string("1"), std::string("123456789012345678901234567890")}) {
    for (int members : {3, 15, 16, 17, 200}) {
      const std::string text = object(members, last);
      auto ours = ParseJson(text);
      ASSERT_TRUE(ours) << ours.error().text();
      // Json::parse serves as the reference for order and number kinds; the checks after it state
      // the rule itself, so they hold even if both readers were to change together.
      EXPECT_TRUE(SameDocument(*ours, Json::parse(text))) << members << " members, last " << last;
      ASSERT_EQ(ours->size(), static_cast<size_t>(members) + 1);
      EXPECT_EQ(ours->begin().key(), "k0");
      // The second run is reversed, so k0 is repeated after all the other keys; its new value must
      // still land in the first place.
      EXPECT_EQ(ours->front(), "again 0");
      EXPECT_EQ(ours->back(), Json::parse(last));
    }
  }
  // Nested objects keep the rule each on its own.
  auto nested = ParseJson(R"({"a":{"x":1,"y":2,"x":3},"b":[{"x":1},{"x":2,"x":4}],"a":{"z":0}})");
  ASSERT_TRUE(nested);
  // The second "a" replaces the first object whole instead of merging, so x and y are gone. In "b"
  // the key x is repeated only within the second element, since each object tracks its own keys.
  EXPECT_EQ(DumpJson(*nested), R"({"a":{"z":0},"b":[{"x":1},{"x":4}]})");
}

// The library quotes the token it stopped in, whole: for a long string that is the whole
// string. The refusal says what the library says, at the same line and column, with a long
// string quoted by its ends only.
TEST(ParseJson, ARefusalQuotesALongStringByItsEnds) {
  // 65536 bytes, over a hundred times the 600 that a refusal may take below.
  const std::string z(64 << 10, 'z');
  // Escapes and characters of several bytes around the places where a quote is shortened.
  std::string mixed;
  while (mixed.size() < (64 << 10)) mixed += "a\\u00e9\\ud83d\\ude00\u00e9\\\"\U0001F600b";
  struct Case {
    std::string name, text;
  };
  // The cases vary where the reader stops: inside the long string, at a token behind it, or at the
  // end of the text. The line, the column and the quoted token are worked out differently in these
  // places, and all must match the library's.
  const std::vector<Case> cases = {
      {"never closed", "{\"result\":\"" + z},
      {"a control character", "{\"result\":\"" + z + "\x01" + z + "\"}"},
      {"a bad escape", "[\"" + mixed + "\\x" + z + "\"]"},
      {"a lone surrogate", "[\"" + mixed + "\\ud800\\u0041\"]"},
      {"a line break, on a later line", "[1,\n2,\n\"" + mixed + "\n\"]"},
      {"after a long string on its line", "[\"" + z + "\", \"" + mixed + "\" x]"},
      {"a long string where a colon belongs", "{\"k\" \"" + z + "\"}"},
      {"a long key without its value", "{\"" + mixed + "\"}"},
      // The library reads the line break after the number and puts it back: column 0.
      {"a number where a colon belongs, a line break after it", "{\"" + z + "\" 5\n}"},
      {"long strings before the end of the text", "[\"" + z + "\",\n\"" + mixed + "\","},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ours = ParseJson(c.text);
    ASSERT_FALSE(ours);
    std::string theirs;
    try {
      const Json unused = Json::parse(c.text);
      (void)unused;
    } catch (const Json::exception& e) {
      theirs = e.what();
      // Cuts everything through the first "] ", the library's bracketed prefix, so that the rest
      // can be compared from its first byte.
      theirs.erase(0, theirs.find("] ") + 2);
    }
    // An empty text would mean that the library accepted the case, leaving nothing to compare
    // with.
    ASSERT_FALSE(theirs.empty());
    const std::string& said = ours.error().text();
    EXPECT_LT(said.size(), 600u) << said.substr(0, 600);
    const size_t quote = theirs.find("last read: '");
    // Without a quoted token there is nothing to shorten, so the two texts must be identical.
    if (quote == std::string::npos) {
      EXPECT_EQ(said, theirs);
      continue;
    }
    // The same words up to the quote, the same start of the quote, the same end.
    const size_t head = quote + 12 + 40;
    // The 12 is the length of "last read: '"; the 40 takes in the first bytes of the quoted token,
    // which a shortened quote must keep.
    EXPECT_EQ(said.substr(0, head), theirs.substr(0, head));
    // Compares up to 60 bytes from the end, or just what follows the head when that is less. This
    // covers the end of the quoted token and whatever the library says after it.
    const size_t tail = std::min<size_t>(60, theirs.size() - head);
    EXPECT_TRUE(said.ends_with(theirs.substr(theirs.size() - tail))) << said << "\n" << theirs.substr(theirs.size() - tail);
    EXPECT_NE(said.find("..."), std::string::npos) << said;
  }
}

TEST(DumpJson, CompactAndIndentedWithoutTrailingNewline) {
  // A braced list whose elements are all pairs starting with a string becomes an object.
  // Json::array is spelled out so that the inner list stays an array whatever it holds.
  Json j = {{"a", 1}, {"b", Json::array({true, nullptr})}};
  EXPECT_EQ(DumpJson(j), R"({"a":1,"b":[true,null]})");
  EXPECT_EQ(DumpJson(j, 2), "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null\n  ]\n}");
}

// Two encodings of the same arguments must give the same text whatever order the keys were
// inserted in; nested objects, objects inside arrays and byte order (upper case before lower,
// a multi-byte key after ASCII) included, while array order stays.
TEST(DumpJsonSorted, SortsKeysAtEveryDepthAndKeepsArrayOrder) {
  auto a = ParseJson(R"({"z":{"b":1,"a":[{"y":1,"x":2},3]},"a":"v","B":null,"é":true})");
  auto b = ParseJson(R"({"é":true,"B":null,"a":"v","z":{"a":[{"x":2,"y":1},3],"b":1}})");
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Bytes decide the order: B is 42, a is 61, z is 7A and é starts with C3, all in hex. Inside the
  // array, x moves before y while the object stays ahead of the 3.
  const std::string want = R"({"B":null,"a":"v","z":{"a":[{"x":2,"y":1},3],"b":1},"é":true})";
  EXPECT_EQ(DumpJsonSorted(*a), want);
  EXPECT_EQ(DumpJsonSorted(*b), want);
  EXPECT_EQ(DumpJson(*a), R"({"z":{"b":1,"a":[{"y":1,"x":2},3]},"a":"v","B":null,"é":true})")
      << "the value itself keeps its order";
  EXPECT_EQ(DumpJsonSorted(Json()), "null");
  EXPECT_EQ(DumpJsonSorted(Json{{"k", "a\xff"}}), "{\"k\":\"a\xEF\xBF\xBD\"}");
}

TEST(DumpJson, ReplacesEachInvalidByteInValuesAndKeys) {
  // "\xE2\x82" is a truncated euro sign: two bad bytes, two replacement characters.
  Json j = {{"k\xff", "a\xE2\x82" "b"}, {"ok", "é"}};
  // EF BF BD is U+FFFD in UTF-8. By default the library's dump throws on such strings, so this
  // also shows that writing does not fail on bad bytes, in keys or in values.
  EXPECT_EQ(DumpJson(j), "{\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\",\"ok\":\"é\"}");
  // Nested inside arrays too.
  Json arr = Json::array({Json::array({"\xC0"})});
  EXPECT_EQ(DumpJson(arr), "[[\"\xEF\xBF\xBD\"]]");
}

TEST(JsonNumber, IntegralValuesStayIntegers) {
  struct Case {
    double in;
    std::string want;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal itself already rounds
  // to ...992. 1e19 is above the signed 64-bit limit of about 9.2e18 but below the unsigned one of
  // about 1.8e19.
  const Case cases[] = {
      {0, "0"},          {42, "42"},       {-7, "-7"},
      {0.5, "0.5"},      {1e15, "1000000000000000"},
      {-2.25, "-2.25"},  {9007199254740993.0, "9007199254740992"},
      {1e19, "10000000000000000000"},  // beyond int64, still an integer
  };
  for (const Case& c : cases) EXPECT_EQ(DumpJson(JsonNumber(c.in)), c.want) << c.in;
  // 1e21 is past both 64-bit integer ranges, so it has to stay a float.
  EXPECT_TRUE(JsonNumber(1e21).is_number_float());
  // Infinity has no integer form, and converting it to an integer type would be undefined
  // behaviour.
  EXPECT_TRUE(JsonNumber(std::numeric_limits<double>::infinity()).is_number_float());
}

TEST(JsonTypeName, NamesEveryType) {
  EXPECT_EQ(JsonTypeName(Json("x")), "string");
  EXPECT_EQ(JsonTypeName(Json(1)), "number");
  // Signed, unsigned and floating numbers are three types in the library but share one name in
  // error texts.
  EXPECT_EQ(JsonTypeName(Json(1u)), "number");
  EXPECT_EQ(JsonTypeName(Json(1.5)), "number");
  EXPECT_EQ(JsonTypeName(Json(true)), "bool");
  EXPECT_EQ(JsonTypeName(Json::array()), "array");
  EXPECT_EQ(JsonTypeName(Json::object()), "object");
  EXPECT_EQ(JsonTypeName(Json()), "null");
}

TEST(FindMember, ExactKeyWinsThenCaseInsensitive) {
  // LEVEL stands before level on purpose: a search that took the first case-insensitive match
  // would return 1 for "level" instead of 2.
  Json j = {{"LEVEL", 1}, {"level", 2}, {"Straße", 3}, {"kelvin", 4}};
  ASSERT_NE(FindMember(j, "level"), nullptr);
  EXPECT_EQ(*FindMember(j, "level"), 2);
  EXPECT_EQ(*FindMember(j, "Level"), 1);  // first case-insensitive match in document order
  EXPECT_EQ(FindMember(j, "STRASSE"), nullptr);  // simple folding: ß is not "ss"
  ASSERT_NE(FindMember(j, "STRAßE"), nullptr);
  EXPECT_EQ(*FindMember(j, "STRAßE"), 3);
  ASSERT_NE(FindMember(j, "\u212Aelvin"), nullptr);  // Kelvin sign folds to k
  EXPECT_EQ(FindMember(j, "missing"), nullptr);
  EXPECT_EQ(FindMember(Json::array(), "level"), nullptr);
}

TEST(DecodeJson, ScalarsAcceptTheirTypeAndNullKeepsValue) {
  // The starting values differ from what an empty variable would hold, so a null that reset its
  // target would show.
  std::string s = "keep";
  bool b = true;
  int64_t i64 = 5;
  int i = 6;
  double d = 1.5;
  EXPECT_TRUE(DecodeJson(Json(), s, "x").has_value());
  EXPECT_TRUE(DecodeJson(Json(), b, "x").has_value());
  EXPECT_TRUE(DecodeJson(Json(), i64, "x").has_value());
  EXPECT_TRUE(DecodeJson(Json(), i, "x").has_value());
  EXPECT_TRUE(DecodeJson(Json(), d, "x").has_value());
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(b);
  EXPECT_EQ(i64, 5);
  EXPECT_EQ(i, 6);
  EXPECT_EQ(d, 1.5);

  ASSERT_TRUE(DecodeJson(Json("v"), s, "x").has_value());
  ASSERT_TRUE(DecodeJson(Json(false), b, "x").has_value());
  ASSERT_TRUE(DecodeJson(Json(-9), i64, "x").has_value());
  // 7u is stored as unsigned, the kind the library gives non-negative integers when it parses
  // them, so the signed targets must accept it.
  ASSERT_TRUE(DecodeJson(Json(7u), i, "x").has_value());
  // An integer is welcome in a double; the opposite direction is refused, as the next test shows.
  ASSERT_TRUE(DecodeJson(Json(3), d, "x").has_value());
  EXPECT_EQ(s, "v");
  EXPECT_FALSE(b);
  EXPECT_EQ(i64, -9);
  EXPECT_EQ(i, 7);
  EXPECT_EQ(d, 3.0);
}

TEST(DecodeJson, IntegersRefuseFractionsExponentsAndOverflow) {
  struct Case {
    const char* text;
    bool int64_ok;
    bool int_ok;
  };
  // The number's kind decides, not its value: 1.0 and 1e3 are whole but parse as floats, so both
  // decoders refuse them. 2147483647 is the largest 32-bit int; one more still fits int64_t only.
  const Case cases[] = {
      {"42", true, true},
      {"-0", true, true},
      {"1.5", false, false},
      {"1.0", false, false},
      {"1e3", false, false},
      {"2147483647", true, true},
      {"2147483648", true, false},
      {"-2147483649", true, false},
      {"9223372036854775807", true, false},
      {"9223372036854775808", false, false},  // parsed unsigned, too big for int64
      {"-9223372036854775809", false, false},  // parsed as a double
      {"\"42\"", false, false},
  };
  for (const Case& c : cases) {
    // Every text in the table must be valid JSON, because a failed Result has no value to
    // dereference.
    Json j = *ParseJson(c.text);
    int64_t i64 = 0;
    int i = 0;
    EXPECT_EQ(DecodeJson(j, i64, "n").has_value(), c.int64_ok) << c.text;
    EXPECT_EQ(DecodeJson(j, i, "n").has_value(), c.int_ok) << c.text;
  }
  int64_t big = 0;
  ASSERT_TRUE(DecodeJson(*ParseJson("9223372036854775807"), big, "n").has_value());
  // The exact maximum is checked because a detour through double would round it up to
  // 9223372036854775808, which is out of range.
  EXPECT_EQ(big, std::numeric_limits<int64_t>::max());
}

TEST(DecodeJson, TypeErrorsNameJsonTypeFieldAndWantedType) {
  int64_t i64 = 0;
  auto st = DecodeJson(Json("x"), i64, "logging.level");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "cannot unmarshal string into field logging.level of type int64");
  EXPECT_TRUE(is(st.error(), ErrorKind::kInvalid));

  std::string s;
  // With an empty path the error says "into value" instead of naming a field.
  st = DecodeJson(Json(1), s, "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "cannot unmarshal number into value of type string");

  bool b = false;
  st = DecodeJson(Json("true"), b, "a.b");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "cannot unmarshal string into field a.b of type bool");

  double d = 0;
  EXPECT_FALSE(DecodeJson(Json::array(), d, "a").has_value());
}

TEST(DecodeJson, RawJsonKeepsAnyValueAndNullClears) {
  std::optional<Json> raw;
  ASSERT_TRUE(DecodeJson(*ParseJson(R"({"x":[1]})"), raw, "p").has_value());
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(DumpJson(*raw), R"({"x":[1]})");
  // raw still holds the object from above, so null has to clear it, unlike the scalars, which keep
  // their value.
  ASSERT_TRUE(DecodeJson(Json(), raw, "p").has_value());
  EXPECT_FALSE(raw.has_value());
}

TEST(DecodeJson, ListsReplaceMapsAddAndNullResets) {
  std::vector<std::string> list = {"default1", "default2"};
  ASSERT_TRUE(DecodeJson(*ParseJson(R"(["a"])"), list, "l").has_value());
  EXPECT_EQ(list, std::vector<std::string>{"a"});

  std::map<std::string, int> m = {{"keep", 1}, {"over", 2}};
  // "over" goes from 2 to 20, "new" is added, and "keep" survives because the document does not
  // mention it.
  ASSERT_TRUE(DecodeJson(*ParseJson(R"({"over":20,"new":3})"), m, "m").has_value());
  EXPECT_EQ(m, (std::map<std::string, int>{{"keep", 1}, {"over", 20}, {"new", 3}}));

  ASSERT_TRUE(DecodeJson(Json(), list, "l").has_value());
  EXPECT_TRUE(list.empty());
  ASSERT_TRUE(DecodeJson(Json(), m, "m").has_value());
  EXPECT_TRUE(m.empty());

  // A bad element fails the whole list and leaves the old one alone.
  list = {"old"};
  // The elements are gathered in a separate list that replaces the old one only after the last has
  // decoded, so the good "a" must not appear. The error names the list itself, without an index.
  auto st = DecodeJson(*ParseJson(R"(["a", 2])"), list, "tools.allow");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "cannot unmarshal number into field tools.allow of type string");
  EXPECT_EQ(list, std::vector<std::string>{"old"});

  std::optional<int> opt;
  // opt starts empty, so the decoder first creates a value inside it and then decodes the 4 into
  // that.
  ASSERT_TRUE(DecodeJson(Json(4), opt, "o").has_value());
  EXPECT_EQ(opt, 4);
  ASSERT_TRUE(DecodeJson(Json(), opt, "o").has_value());
  EXPECT_FALSE(opt.has_value());
}

// A small record decoded the way modules decode theirs.
struct Inner {
  // These defaults are also what the tests expect for keys that a document leaves out.
  std::string level = "info";
  int64_t max = 10;
};
// Combines a nested record, which is merged, with a list, which is replaced, and a scalar.
struct Outer {
  Inner logging;
  std::vector<std::string> tags = {"t"};
  bool on = true;
};

// ObjectDecoder::Field finds this overload through its argument's namespace, although it is
// declared after the template. It therefore has to stay in the same namespace as Inner.
Status DecodeJson(const Json& j, Inner& out, std::string_view path) {
  ObjectDecoder d(j, path);
  // Field returns the decoder, so the calls chain. Their order settles which error is reported
  // first, not the order of keys in the document.
  d.Field("level", out.level).Field("max", out.max);
  return d.Done();
}

Status DecodeJson(const Json& j, Outer& out, std::string_view path) {
  ObjectDecoder d(j, path);
  // Decoding "logging" runs the overload for Inner with the joined path, which is how nested
  // errors get their full name.
  d.Field("logging", out.logging).Field("tags", out.tags).Field("on", out.on);
  return d.Done();
}

TEST(ObjectDecoder, MergesOverDefaultsWithCaseInsensitiveKeys) {
  Outer o;
  // "Logging" and "LEVEL" match only by case folding. The nested object names level alone, so max
  // keeps its 10, and "unknown" is passed over without an error.
  auto st = DecodeJson(*ParseJson(R"({"Logging":{"LEVEL":"debug"},"unknown":1})"), o, "");
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(o.logging.level, "debug");
  EXPECT_EQ(o.logging.max, 10);
  EXPECT_EQ(o.tags, std::vector<std::string>{"t"});
  EXPECT_TRUE(o.on);
}

TEST(ObjectDecoder, ReportsFirstErrorWithJoinedPath) {
  Outer o;
  // Both logging.max and tags hold a wrong type; logging is decoded first, so only its error is
  // reported.
  auto st = DecodeJson(*ParseJson(R"({"logging":{"max":"x"},"tags":[5],"on":false})"), o, "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "cannot unmarshal string into field logging.max of type int64");
  EXPECT_TRUE(o.on);  // fields after the failure are not decoded

  Inner in;
  st = DecodeJson(*ParseJson(R"({"max":1.5})"), in, "app.logging");
  ASSERT_FALSE(st.has_value());
  // A path passed in from outside is kept as the prefix, and the member name is added after a dot.
  EXPECT_EQ(st.error().text(), "cannot unmarshal number into field app.logging.max of type int64");
}

TEST(ObjectDecoder, NullDecodesNothingAndNonObjectIsAnError) {
  Outer o;
  o.logging.level = "warn";
  ObjectDecoder null_decoder(Json(), "x");
  EXPECT_FALSE(null_decoder.IsObject());
  EXPECT_TRUE(null_decoder.Done().has_value());
  // The null reaches the decoder for Inner, which finds no object, skips its fields and succeeds,
  // so the record keeps "warn".
  ASSERT_TRUE(DecodeJson(*ParseJson(R"({"logging":null})"), o, "").has_value());
  EXPECT_EQ(o.logging.level, "warn");

  auto st = DecodeJson(*ParseJson(R"({"logging":[1]})"), o, "");
  ASSERT_FALSE(st.has_value());
  // The wrong type is noticed when the nested decoder is built, but it surfaces only through
  // Done(), so a record's decoder must return that result.
  EXPECT_EQ(st.error().text(), "cannot unmarshal array into field logging of type object");

  st = DecodeJson(*ParseJson("3"), o, "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "cannot unmarshal number into value of type object");
}

}  // namespace
}  // namespace kelvanto::base
