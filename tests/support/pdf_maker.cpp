/*
 * Draws documents page by page onto a cairo PDF surface whose output is collected in a string.
 * MakePdf does the layout and gives an empty string on a cairo error, WritePdf puts the bytes in a
 * file, and SamplePaperPdf builds the default two-page document to feed them. Failures are
 * reported through gtest, so they count against the running test.
 */
#include "tests/support/pdf_maker.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace kelvanto::testing {
namespace {

constexpr double kPageWidth = 595;   // A4 in points
constexpr double kPageHeight = 842;
constexpr double kLeft = 56;
// One face for both scripts: WenQuanYi Micro Hei has Latin and CJK glyphs, and cairo's
// simple text API does not fall back to a second font per character.
constexpr const char* kFont = "WenQuanYi Micro Hei";

// Cairo calls this with successive chunks of output; closure is the string MakePdf passed in when
// creating the surface.
cairo_status_t Append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// y is the text baseline, measured down from the top of the page. Text is not wrapped, so a caller
// breaks long text into lines itself.
void Draw(cairo_t* cr, const std::string& text, double size, double y) {
  cairo_set_font_size(cr, size);
  cairo_move_to(cr, kLeft, y);
  cairo_show_text(cr, text.c_str());
}

}  // namespace

// cairo's text API loads its fonts through fontconfig, which keeps its configuration until
// the process ends by design; the leak checker of sanitizer builds would report it at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

std::string MakePdf(const PdfDocument& doc) {
  std::string out;
  // The surface keeps a pointer to out, which therefore has to outlive it.
  cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(Append, &out, kPageWidth, kPageHeight);
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_source_rgb(cr, 0, 0, 0);
  for (const PdfPage& page : doc.pages) {
    double header_y = 30;
    for (const std::string& header : page.headers) {
      Draw(cr, header, kPdfMarginSize, header_y);
      header_y += kPdfMarginSize * 2;
    }
    double y = 100;
    for (const PdfLine& line : page.lines) {
      // A line takes twice its size in height, 0.8 above the baseline and 1.2 below. A size 20
      // title first on the page has its baseline at 116 and leaves y at 140; a size 10 line then
      // sits at 148 and leaves 160.
      y += line.size * 0.8;
      Draw(cr, line.text, line.size, y);
      y += line.size * 1.2;
    }
    if (!page.footer.empty()) Draw(cr, page.footer, kPdfMarginSize, kPageHeight - 30);
    // Emits the page and starts a fresh one, so a page without any text still comes out blank.
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing writes the rest of the PDF through Append, so the status is read after it to catch
  // late errors, and before the reference is dropped.
  cairo_surface_finish(surface);
  const cairo_status_t status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    ADD_FAILURE() << "cairo: " << cairo_status_to_string(status);
    return {};
  }
  return out;
}

void WritePdf(const std::filesystem::path& path, const PdfDocument& doc) {
  const std::string bytes = MakePdf(doc);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the check below also catches a write that fails only at that
  // point, such as on a full disk.
  f.close();
  if (!f) {
    ADD_FAILURE() << "cannot write " << path;
    std::abort();
  }
}

// Lines given without a size take the body size. Only the first page carries the title, while both
// repeat the journal and DOI headers.
PdfDocument SamplePaperPdf(const SamplePaper& p) {
  const std::vector<std::string> headers = {p.journal, "https://doi.org/" + p.doi};
  PdfDocument doc;
  doc.pages.push_back(PdfPage{
      .headers = headers,
      .footer = "1",
      .lines = {{p.title, kPdfTitleSize},
                {"Ann Smith, Bo Li"},
                {"Abstract", kPdfHeadingSize},
                {"We study adaptive sampling of sparse signals and show fewer samples suffice."},
                {p.chinese},
                {"1. Introduction", kPdfHeadingSize},
                {"Sparse signals appear in imaging, radar and spectroscopy."},
                {"稀疏信号广泛存在于成像与雷达之中。"}},
  });
  doc.pages.push_back(PdfPage{
      .headers = headers,
      .footer = "2",
      .lines = {{"2. Method", kPdfHeadingSize},
                {"Samples are drawn where the residual energy is largest."},
                {"3. Results", kPdfHeadingSize},
                {"The method halves the samples needed for exact recovery."},
                {"结果表明所需样本数量减少一半。"}},
  });
  return doc;
}

}  // namespace kelvanto::testing
