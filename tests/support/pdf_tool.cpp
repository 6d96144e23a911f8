// The PDF maker and the OCR stand-in's layout reading as a command, for tests outside C++
// (the browser tests in frontend/e2e make their PDFs and read them back through it).
//   kv_pdf_tool make TITLE DOI [LINE...]
//                                the sample paper with that title and DOI on standard output;
//                                given lines replace its body ("## " lines become headings)
//   kv_pdf_tool layout ID        the layout JSON of the PDF on standard input
// Exit 2 on wrong arguments, 1 when the PDF cannot be made or read.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "tests/support/fake_ocr_server.h"
#include "tests/support/pdf_maker.h"

int main(int argc, char** argv) {
  using namespace kelvanto::testing;
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc >= 4) {
    SamplePaper paper;
    paper.title = argv[2];
    paper.doi = argv[3];
    PdfDocument doc = SamplePaperPdf(paper);
    if (argc > 4) {
      // One page of its own text: papers with the sample's body would be taken as duplicates.
      doc.pages.resize(1);
      doc.pages[0].lines = {{paper.title, kPdfTitleSize}};
      for (int i = 4; i < argc; ++i) {
        const std::string_view line = argv[i];
        if (line.starts_with("## ")) {
          doc.pages[0].lines.push_back({std::string(line.substr(3)), kPdfHeadingSize});
        } else {
          doc.pages[0].lines.push_back({std::string(line)});
        }
      }
    }
    const std::string pdf = MakePdf(doc);
    if (pdf.empty()) return 1;
    std::cout.write(pdf.data(), static_cast<std::streamsize>(pdf.size()));
    return std::cout.flush() ? 0 : 1;
  }
  if (mode == "layout" && argc == 3) {
    const std::string pdf((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    const std::string layout = FakeOCRServer::LayoutJSON(pdf, argv[2]);
    if (layout.empty()) return 1;
    std::cout << layout;
    return std::cout.flush() ? 0 : 1;
  }
  std::cerr << "usage: kv_pdf_tool make TITLE DOI [LINE...] | kv_pdf_tool layout ID\n";
  return 2;
}
