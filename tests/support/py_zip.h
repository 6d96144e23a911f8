/*
 * Collects archive entries in memory as JSON objects and, on Write, hands them to a generated
 * Python script that builds the archive. Each builder call appends one object tagged with a kind
 * and returns the same PyZip, so calls chain. The script chooses its branch by that tag and writes
 * entries in call order. Names pass through unchecked, so a test can ask for odd or repeated ones.
 */
#pragma once
// ZIP archives made by Python's zipfile module, so extraction is tested against archives
// written by an independent, widely used writer (not by our own reader's counterpart).
//
//   testing::PyZip zip;
//   zip.File("pkg/SKILL.md", "---\nname: x\n---\n").Dir("pkg/docs/").Symlink("pkg/l", "/etc");
//   zip.Write(dir / "a.zip");
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kelvanto::testing {

class PyZip {
 public:
  PyZip& File(std::string name, std::string data, int mode = 0644) {
    // A braced list of pairs that each start with a string becomes a JSON object. The data travels
    // as hex because dump() throws on bytes that are not valid UTF-8. The mode travels as a plain
    // number: 0644 is written as 420.
    entries_.push_back({{"kind", "file"}, {"name", std::move(name)}, {"data", Hex(data)}, {"mode", mode}});
    return *this;
  }
  PyZip& Dir(std::string name) {
    entries_.push_back({{"kind", "dir"}, {"name", std::move(name)}});
    return *this;
  }
  PyZip& Symlink(std::string name, std::string target) {
    entries_.push_back({{"kind", "link"}, {"name", std::move(name)}, {"data", Hex(target)}});
    return *this;
  }
  // An entry of `bytes` zero bytes, deflated (written in pieces; never held in memory).
  PyZip& Zeros(std::string name, uint64_t bytes) {
    entries_.push_back({{"kind", "zeros"}, {"name", std::move(name)}, {"size", bytes}});
    return *this;
  }

  // Writes the archive; fails the test when Python fails.
  void Write(const std::filesystem::path& out) const {
    const std::filesystem::path spec = out.string() + ".spec.json";
    const std::filesystem::path script = out.string() + ".py";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(spec) << nlohmann::json{{"out", out.string()}, {"entries", entries_}}.dump();
    std::ofstream(script) << kScript;
    const std::string cmd = "python3 '" + script.string() + "' '" + spec.string() + "'";
    // On failure ASSERT_EQ returns from Write at once, so the spec and script stay on disk for a
    // look; the caller itself keeps running.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::filesystem::remove(spec);
    std::filesystem::remove(script);
  }

 private:
  static std::string Hex(std::string_view s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps the index within 0 to 15 for bytes from 0x80 up. For example, 0xAF
    // gives 10 and 15, hence "af".
    for (unsigned char c : s) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }

  // The upper 16 bits of external_attr carry the Unix file type and mode, hence the shifts. Zeros
  // writes pieces of at most 1 MiB, so 2.5 MiB takes three writes; force_zip64 is needed because
  // the size is unknown when the entry's header is written, and a large entry would otherwise
  // fail.
  static constexpr std::string_view kScript = R"PY(
import json, stat, sys, zipfile
spec = json.load(open(sys.argv[1]))
with zipfile.ZipFile(spec["out"], "w", zipfile.ZIP_DEFLATED) as z:
    for e in spec["entries"]:
        if e["kind"] == "dir":
            info = zipfile.ZipInfo(e["name"])
            info.external_attr = (stat.S_IFDIR | 0o755) << 16 | 0x10
            z.writestr(info, b"")
        elif e["kind"] == "link":
            info = zipfile.ZipInfo(e["name"])
            info.create_system = 3
            info.external_attr = (stat.S_IFLNK | 0o777) << 16
            z.writestr(info, bytes.fromhex(e["data"]))
        elif e["kind"] == "zeros":
            info = zipfile.ZipInfo(e["name"])
            info.compress_type = zipfile.ZIP_DEFLATED
            left = e["size"]
            chunk = bytes(1 << 20)
            with z.open(info, "w", force_zip64=True) as f:
                while left > 0:
                    n = min(left, len(chunk))
                    f.write(chunk[:n])
                    left -= n
        else:
            info = zipfile.ZipInfo(e["name"])
            info.create_system = 3
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = (stat.S_IFREG | e["mode"]) << 16
            z.writestr(info, bytes.fromhex(e["data"]))
)PY";

  // Being an array type, it dumps as [] when empty; a default json value would dump as null, which
  // the script could not loop over.
  nlohmann::json::array_t entries_;
};

}  // namespace kelvanto::testing
