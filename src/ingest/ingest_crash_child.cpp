// A process that submits one PDF for ingestion and then waits to be killed; the crash test
// kills it while the fake OCR service holds the upload.
//   ingest_crash_child <folder> <ocr upload url> <ocr token> <pdf>
// Prints the task identifier on its own line once the task is stored.
#include <unistd.h>

#include <cstdio>

#include "base/files.h"
#include "base/hash.h"
#include "ingest/pipeline.h"

using namespace kelvanto;

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::filesystem::path dir = argv[1];
  auto lib = literature::Service::Open(dir / "kelvanto.db", dir / "doc");
  if (!lib) return 3;
  // Filled member by member: g++ 12 at -O2 takes the strings of a braced temporary here for
  // uninitialised.
  ingest::PipelineConfig cfg;
  cfg.tasksPath = dir / "tasks.json";
  cfg.options.OCRURL = argv[2];
  cfg.options.OCRToken = argv[3];
  cfg.stages = ingest::DefaultStages(*lib);
  auto pipeline = ingest::Pipeline::Open(*lib, std::make_shared<ingest::TaskOwner>(), std::move(cfg));
  auto bytes = base::ReadFile(argv[4]);
  if (!bytes) return 4;
  auto tasks = pipeline->SubmitPDFUploads(
      Context::Background(), {{.FileName = "crash.pdf", .FileBytesBase64 = base::Base64Encode(*bytes)}});
  if (!tasks) return 5;
  std::printf("%s\n", (*tasks)[0].ID.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
