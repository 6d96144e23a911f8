#pragma once
// PNG fixtures for the tray tests, made and read with gdk-pixbuf.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kelvanto::shell::testpng {

using Rgba = std::array<uint8_t, 4>;

// A w x h PNG whose pixel (x, y) is color(x, y); without alpha when `alpha` is false.
inline std::string Make(int w, int h, const std::function<Rgba(int, int)>& color, bool alpha = true) {
  GdkPixbuf* pix = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, w, h);
  const int stride = gdk_pixbuf_get_rowstride(pix);
  const int n = gdk_pixbuf_get_n_channels(pix);
  guchar* px = gdk_pixbuf_get_pixels(pix);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      Rgba c = color(x, y);
      for (int i = 0; i < n; ++i) px[y * stride + x * n + i] = c[static_cast<size_t>(i)];
    }
  gchar* buf = nullptr;
  gsize len = 0;
  gdk_pixbuf_save_to_buffer(pix, &buf, &len, "png", nullptr, nullptr);
  std::string out(buf, len);
  g_free(buf);
  g_object_unref(pix);
  return out;
}

struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::string pixels;  // rows packed without padding
  Rgba at(int x, int y) const {
    Rgba c{0, 0, 0, 255};
    for (int i = 0; i < channels; ++i)
      c[static_cast<size_t>(i)] = static_cast<uint8_t>(pixels[static_cast<size_t>((y * width + x) * channels + i)]);
    return c;
  }
};

// Decodes a PNG; width 0 when it does not decode.
inline Image Read(std::string_view png) {
  Image img;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  GdkPixbuf* pix = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pix) {
    img.width = gdk_pixbuf_get_width(pix);
    img.height = gdk_pixbuf_get_height(pix);
    img.channels = gdk_pixbuf_get_n_channels(pix);
    const int stride = gdk_pixbuf_get_rowstride(pix);
    const guchar* px = gdk_pixbuf_read_pixels(pix);
    for (int y = 0; y < img.height; ++y)
      img.pixels.append(reinterpret_cast<const char*>(px + y * stride),
                        static_cast<size_t>(img.width * img.channels));
  }
  g_object_unref(loader);
  return img;
}

}  // namespace kelvanto::shell::testpng
