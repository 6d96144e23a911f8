/*
 * Turns a PNG into a one-image ICO and gets the PNG back out of such an ICO. pngBytesToICO
 * decodes, scales to a fixed square, encodes again and puts the icon header in front; IcoPngData
 * checks that header and returns the image part. The remaining functions choose the source image:
 * embedded bytes if given, otherwise a file, which resolveTrayIconPath looks for in a fixed list
 * of places.
 */
#include "shell/tray_image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <array>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "base/files.h"

namespace kelvanto::shell {
namespace {

struct GObjectUnref {
  void operator()(void* p) const { g_object_unref(p); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, GObjectUnref>;
using LoaderPtr = std::unique_ptr<GdkPixbufLoader, GObjectUnref>;

// Takes ownership of err: the message is copied before the error is freed, so callers must not use
// it afterwards. A null err gives "unknown error".
Error GError2(GError* err, std::string_view what) {
  std::string text = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return Error(fmt::format("{}: {}", what, text));
}

Result<PixbufPtr> DecodePng(std::string_view png) {
  GError* err = nullptr;
  LoaderPtr loader(gdk_pixbuf_loader_new_with_type("png", &err));
  if (!loader) return std::unexpected(GError2(err, "png: decode"));
  bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()),
                                    png.size(), &err);
  // Closing is required even after a failed write; only its error matters when the write
  // itself went through (a truncated image fails here).
  GError* close_err = nullptr;
  bool closed = gdk_pixbuf_loader_close(loader.get(), &close_err);
  if (!ok) {
    if (close_err) g_error_free(close_err);
    return std::unexpected(GError2(err, "png: decode"));
  }
  if (!closed) return std::unexpected(GError2(close_err, "png: decode"));
  GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pix) return std::unexpected(Error("png: decode: no image"));
  // The loader owns the pixbuf it returns, so an extra reference is taken to keep the image after
  // the loader is released here.
  return PixbufPtr(GDK_PIXBUF(g_object_ref(pix)));
}

void PutLE16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void PutLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Reads four bytes, lowest first: 00 00 01 00 gives 0x00010000. The cast to uint8_t stops bytes
// from 0x80 up from being sign-extended. The caller must make sure that at + 4 lies within b.
uint32_t GetLE32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

}  // namespace

Result<std::string> pngBytesToICO(std::string_view png) {
  auto src = KV_TRY(DecodePng(png));
  const int w = gdk_pixbuf_get_width(src.get());
  const int h = gdk_pixbuf_get_height(src.get());
  const int channels = gdk_pixbuf_get_n_channels(src.get());
  const bool has_alpha = gdk_pixbuf_get_has_alpha(src.get());
  const int src_stride = gdk_pixbuf_get_rowstride(src.get());
  // The copy loop reads three one-byte samples per pixel, so anything else is refused before
  // pixels are touched.
  if (gdk_pixbuf_get_bits_per_sample(src.get()) != 8 || channels < 3 || w <= 0 || h <= 0)
    return Err("png: decode: unsupported pixel format");
  const guchar* src_px = gdk_pixbuf_read_pixels(src.get());

  PixbufPtr dst(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kTrayImageSide, kTrayImageSide));
  if (!dst) return Err("png: out of memory");
  const int dst_stride = gdk_pixbuf_get_rowstride(dst.get());
  guchar* dst_px = gdk_pixbuf_get_pixels(dst.get());
  for (int y = 0; y < kTrayImageSide; ++y) {
    // Nearest-neighbour scaling that stretches to the square without keeping proportions. As y
    // stays below the side, sy stays below h: for h = 4 and a side of 256, y = 255 gives 1020 /
    // 256 = 3, the last row. The 64-bit product cannot overflow.
    const int sy = static_cast<int>(static_cast<int64_t>(h) * y / kTrayImageSide);
    for (int x = 0; x < kTrayImageSide; ++x) {
      const int sx = static_cast<int>(static_cast<int64_t>(w) * x / kTrayImageSide);
      // Rows are stepped by rowstride, not by width times channels, because gdk-pixbuf may pad
      // them.
      const guchar* s = src_px + static_cast<size_t>(sy) * src_stride + sx * channels;
      guchar* d = dst_px + static_cast<size_t>(y) * dst_stride + x * 4;
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
      d[3] = has_alpha ? s[3] : 0xff;
    }
  }

  gchar* buf = nullptr;
  gsize len = 0;
  GError* err = nullptr;
  if (!gdk_pixbuf_save_to_buffer(dst.get(), &buf, &len, "png", &err, nullptr))
    return std::unexpected(GError2(err, "png: encode"));
  std::string out;
  out.reserve(kIcoDataOffset + len);
  PutLE16(out, 0);   // reserved
  PutLE16(out, 1);   // image type: icon
  PutLE16(out, 1);   // image count
  out.push_back(0);  // width 256
  out.push_back(0);  // height 256
  out.push_back(0);  // palette colours
  out.push_back(0);  // reserved
  PutLE16(out, 1);   // colour planes
  PutLE16(out, 32);  // bits per pixel
  PutLE32(out, static_cast<uint32_t>(len));
  // The header is 6 bytes and the entry 16, so the image starts at byte 22. The size sits at byte
  // 14 and this offset at byte 18, where IcoPngData reads them.
  PutLE32(out, kIcoDataOffset);
  out.append(buf, len);
  g_free(buf);
  return out;
}

Result<std::string> loadTrayIconBytes(const std::filesystem::path& path,
                                      std::string_view embedded_png) {
  if (!embedded_png.empty()) return pngBytesToICO(embedded_png);
  auto data = KV_TRY(base::ReadFile(path));
  return pngBytesToICO(data);
}

std::filesystem::path resolveTrayIconPath(const std::filesystem::path& cwd,
                                          const std::filesystem::path& exe_dir) {
  namespace fs = std::filesystem;
  const std::array<std::pair<const fs::path*, const char*>, 6> candidates = {{
      {&cwd, "./assets/icon.png"},
      {&cwd, "assets/icon.png"},
      {&cwd, "build/appicon.png"},
      {&exe_dir, "assets/icon.png"},
      {&exe_dir, "../Resources/assets/icon.png"},
      {&exe_dir, "../build/appicon.png"},
  }};
  // The first existing candidate wins, so the working folder goes before the program's own. When
  // none exists, the relative default is returned unchecked and the failure shows up when the file
  // is read.
  for (const auto& [base, rel] : candidates) {
    if (base->empty()) continue;  // an unknown folder must not fall back to the process's own
    const fs::path c = *base / rel;
    std::error_code ec;
    if (fs::exists(c, ec)) return fs::absolute(c, ec).lexically_normal();
  }
  return "./assets/icon.png";
}

std::filesystem::path resolveTrayIconPath() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // This call resets ec, so the test below concerns only the program's path. If current_path
  // failed, cwd is empty and the candidate loop skips it.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return resolveTrayIconPath(cwd, ec ? std::filesystem::path() : exe.parent_path());
}

// The result is a view into ico, so it is valid only as long as those bytes are.
Result<std::string_view> IcoPngData(std::string_view ico) {
  static constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
  // One comparison covers both leading fields, reserved 0 and type 1; bytes 4 and 5 are the image
  // count, which must be 1.
  if (ico.size() < kIcoDataOffset || GetLE32(ico, 0) != 0x00010000u || ico[4] != 1 || ico[5] != 0)
    return Err("ico: not a one-image icon");
  const uint32_t size = GetLE32(ico, 14);
  const uint32_t offset = GetLE32(ico, 18);
  // Checking offset first keeps the subtraction from wrapping, and subtracting avoids an
  // overflowing offset + size. In a 100-byte icon with offset 22, size may be at most 78.
  if (offset < kIcoDataOffset || offset > ico.size() || size > ico.size() - offset)
    return Err("ico: image data out of bounds");
  std::string_view data = ico.substr(offset, size);
  if (!data.starts_with(kPngSignature)) return Err("ico: image is not PNG");
  return data;
}

}  // namespace kelvanto::shell
