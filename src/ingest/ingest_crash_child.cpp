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
  auto pipeline = ingest::Pipeline::Open(
      *lib, std::make_shared<ingest::TaskOwner>(),
      {.tasksPath = dir / "tasks.json",
       .options = {.OCRURL = argv[2], .OCRToken = argv[3]},
       .stages = ingest::DefaultStages(*lib)});
  auto bytes = base::ReadFile(argv[4]);
  if (!bytes) return 4;
  auto tasks = pipeline->SubmitPDFUploads(
      Context::Background(), {{.FileName = "crash.pdf", .FileBytesBase64 = base::Base64Encode(*bytes)}});
  if (!tasks) return 5;
  std::printf("%s\n", (*tasks)[0].ID.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
