#pragma once
// Real PDF files for tests, drawn with cairo's PDF surface: pages with a running header and
// footer, a title and section headings in larger type, and body lines (Chinese text is drawn
// with a CJK font). poppler reads them back like any other PDF.
//
//   PdfDocument doc = SamplePaperPdf();
//   WritePdf(dir / "paper.pdf", doc);
#include <filesystem>
#include <string>
#include <vector>

namespace kelvanto::testing {

// Font sizes the fake OCR server's layout reading knows: title > heading > body.
inline constexpr double kPdfTitleSize = 20;
inline constexpr double kPdfHeadingSize = 14;
inline constexpr double kPdfBodySize = 10;
inline constexpr double kPdfMarginSize = 8;  // header and footer lines

struct PdfLine {
  std::string text;
  double size = kPdfBodySize;
};

struct PdfPage {
  std::vector<std::string> headers;  // lines drawn in the top margin
  std::string footer;                // drawn at the bottom margin when not empty
  std::vector<PdfLine> lines;
};

struct PdfDocument {
  std::vector<PdfPage> pages;
};

// The document as PDF bytes (A4 pages).
std::string MakePdf(const PdfDocument& doc);
// Writes MakePdf's bytes; aborts the test on failure.
void WritePdf(const std::filesystem::path& path, const PdfDocument& doc);

// A two-page paper: header lines with the journal and the DOI, the title, English and Chinese
// body text, sections and a page-number footer on each page.
struct SamplePaper {
  std::string title = "Adaptive Sampling for Sparse Signals";
  std::string journal = "Journal of Examples 12 (2021) 1-10";
  std::string doi = "10.1234/jex.2021.0042";
  std::string chinese = "本文研究稀疏信号的自适应采样方法。";
};
PdfDocument SamplePaperPdf(const SamplePaper& paper = {});

}  // namespace kelvanto::testing
