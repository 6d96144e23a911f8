/*
 * Plays the OCR service: it checks each upload, turns the PDF's text lines into layout blocks and
 * serves that layout at a result URL. Handle runs on the HTTP server's threads and shares the
 * scripted answers, counters and stored results with the test's threads under mu_. An accepted
 * upload passes through recording, scripted failure, hold and id assignment in that order, then
 * gets either a scripted reply or one pointing at a stored layout. Scripted answers are queues
 * used up first in, first out, so a test must queue them before the request they are meant for.
 */
#include "tests/support/fake_ocr_server.h"

#include <algorithm>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>

namespace kelvanto::testing {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kUploadPath = "/dotsocr/v1/ocr";
constexpr std::string_view kResultPrefix = "/results/";
// Layout bands in points from the top of the page (the PDF maker draws its header at 40
// and its footer 30 above the bottom edge).
constexpr double kHeaderBand = 70;
constexpr double kFooterBand = 70;

std::string Utf8(const poppler::ustring& s) {
  const poppler::byte_array b = s.to_utf8();
  return std::string(b.begin(), b.end());
}

struct Line {
  // The box starts inverted, so the first word's min and max set all four edges.
  double x0 = 1e9, y0 = 1e9, x1 = 0, y1 = 0, size = 0;
  std::string text;
};

// Words grouped into lines by their vertical position, top to bottom.
std::vector<Line> PageLines(const poppler::page& page) {
  // The row number is the map key, so walking the map gives the lines from top to bottom without a
  // sort.
  std::map<long, Line> by_row;
  for (const poppler::text_box& box : page.text_list(poppler::page::text_list_include_font)) {
    const poppler::rectf r = box.bbox();
    // The vertical middle is rounded to steps of 4 points so that small offsets within a line do
    // not split it. A word from 100 to 110 has its middle at 105, and 105 / 4 = 26.25 gives row
    // 26.
    Line& line = by_row[std::lround((r.top() + r.bottom()) / 2 / 4)];
    line.x0 = std::min(line.x0, r.left());
    line.y0 = std::min(line.y0, r.top());
    line.x1 = std::max(line.x1, r.right());
    line.y1 = std::max(line.y1, r.bottom());
    line.size = std::max(line.size, box.get_font_size());
    line.text += Utf8(box.text());
    if (box.has_space_after()) line.text += ' ';
  }
  std::vector<Line> out;
  for (auto& [row, line] : by_row) {
    while (!line.text.empty() && line.text.back() == ' ') line.text.pop_back();
    // A row that held nothing but spaces is empty after the trim and makes no block.
    if (!line.text.empty()) out.push_back(std::move(line));
  }
  return out;
}

}  // namespace

FakeOCRServer::FakeOCRServer(std::string token)
    : token_(std::move(token)), http_([this](const RecordedRequest& req, ResponseWriter& w) { Handle(req, w); }) {}

FakeOCRServer::~FakeOCRServer() {
  // Uploads waiting in the hold loop must be let go before the server is stopped, so that their
  // handlers can finish.
  Release();
  http_.Stop();
}

std::string FakeOCRServer::UploadURL() const { return http_.URL(kUploadPath); }

// A new call replaces what is left of the previous one; the counts do not add up.
void FakeOCRServer::FailUploads(int n, int status, std::string body) {
  std::lock_guard lock(mu_);
  fail_left_ = n;
  fail_status_ = status;
  fail_body_ = std::move(body);
}
void FakeOCRServer::ReplyOnce(std::string json) {
  std::lock_guard lock(mu_);
  replies_.push_back(std::move(json));
}
void FakeOCRServer::ResultURLOnce(std::string url) {
  std::lock_guard lock(mu_);
  result_urls_.push_back(std::move(url));
}
void FakeOCRServer::ResultBodyOnce(std::string body) {
  std::lock_guard lock(mu_);
  result_bodies_.push_back(std::move(body));
}

void FakeOCRServer::Hold() {
  std::lock_guard lock(mu_);
  hold_ = true;
}
void FakeOCRServer::Release() {
  std::lock_guard lock(mu_);
  hold_ = false;
  cv_.notify_all();
}
bool FakeOCRServer::WaitHeld(std::chrono::milliseconds max) {
  std::unique_lock lock(mu_);
  // The predicate is tested before sleeping, so an upload that was held before this call is
  // noticed at once.
  return cv_.wait_for(lock, max, [&] { return held_ > 0; });
}

int FakeOCRServer::uploads() const {
  std::lock_guard lock(mu_);
  return uploads_;
}
int FakeOCRServer::downloads() const {
  std::lock_guard lock(mu_);
  return downloads_;
}
std::vector<OCRUpload> FakeOCRServer::Uploads() const {
  std::lock_guard lock(mu_);
  return seen_;
}
std::vector<std::string> FakeOCRServer::Problems() const {
  std::lock_guard lock(mu_);
  return problems_;
}
// Takes mu_ itself, and std::mutex is not recursive, so Handle calls it only where it does not
// hold the lock.
void FakeOCRServer::Problem(std::string text) {
  std::lock_guard lock(mu_);
  problems_.push_back(std::move(text));
}

std::string FakeOCRServer::LayoutJSON(const std::string& pdf_bytes, const std::string& id) {
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(pdf_bytes.data(), static_cast<int>(pdf_bytes.size())));
  // The empty string tells the caller that poppler could not open the bytes; Handle turns it into
  // an error reply.
  if (!doc) return {};
  Json pages = Json::array();
  for (int i = 0; i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    const poppler::rectf rect = page->page_rect();
    const std::vector<Line> lines = PageLines(*page);
    // The largest body size has to be known before any line can be classed, hence a first pass.
    // Lines touching the margin bands are left out, so a big header cannot take the title's place.
    double title_size = 0;
    for (const Line& l : lines) {
      if (l.y0 >= kHeaderBand && l.y1 <= rect.height() - kFooterBand) title_size = std::max(title_size, l.size);
    }
    Json blocks = Json::array();
    for (const Line& l : lines) {
      std::string category = "Text";
      // A line must lie wholly inside a band to count as header or footer. On a page 842 high, the
      // footer takes lines that start below 772, and a line from 60 to 75 is not a header.
      if (l.y1 < kHeaderBand) {
        category = "Page-header";
      } else if (l.y0 > rect.height() - kFooterBand) {
        category = "Page-footer";
      } else if (i == 0 && l.size >= title_size && l.size >= 16) {
        // With a largest size of 20 on the first page, a line of 20 is the title and one of 14 a
        // section header. On later pages the line of 20 is a section header too. If the largest is
        // 11, the page has no title.
        category = "Title";
      } else if (l.size >= 12) {
        category = "Section-header";
      }
      blocks.push_back(Json{{"bbox", {l.x0, l.y0, l.x1, l.y1}}, {"category", category}, {"text", l.text}});
    }
    // Page numbers start at 1. A page poppler could not create was skipped, so this list can be
    // shorter than the "pages" count.
    pages.push_back(Json{{"page", i + 1}, {"width", rect.width()}, {"height", rect.height()}, {"result", blocks}});
  }
  return Json{{"id", id},         {"file_type", "pdf"}, {"mode", "prompt_layout_all_en"}, {"pages", doc->pages()},
              {"dpi", 200},       {"duration_ms", 1},   {"results", pages}}
      .dump();
}

void FakeOCRServer::Handle(const RecordedRequest& req, ResponseWriter& w) {
  if (req.method == "POST" && req.path == kUploadPath) {
    {
      std::lock_guard lock(mu_);
      // Counted before any check, so uploads() includes refused requests while Uploads() holds
      // only those with the right form.
      ++uploads_;
    }
    if (req.Header("Authorization") != "Bearer " + token_) {
      Problem("upload with authorization \"" + req.Header("Authorization") + "\"");
      w.Respond(401, R"({"code":401,"message":"unauthorized"})");
      return;
    }
    const auto parts = ParseMultipart(req.Header("Content-Type"), req.body);
    // The parts are matched by position, so the right names in another order are refused as well.
    if (!parts || parts->size() != 3 || (*parts)[0].name != "prompt_mode" || (*parts)[1].name != "force" ||
        (*parts)[2].name != "file" || (*parts)[2].filename.empty()) {
      Problem("upload is not the form prompt_mode, force, file");
      w.Respond(400, R"({"code":400,"message":"bad form"})");
      return;
    }
    OCRUpload up{(*parts)[0].data, (*parts)[1].data, (*parts)[2].filename, (*parts)[2].content_type,
                 (*parts)[2].data};
    // These two findings are only recorded; the upload is still answered as usual.
    if (up.content_type != "application/octet-stream") Problem("file part of type " + up.content_type);
    if (up.force != "true" && up.force != "false") Problem("force is " + up.force);
    std::string reply, result_url, id;
    {
      std::unique_lock lock(mu_);
      // Recorded ahead of the failure and hold steps, so a retried upload shows up once per
      // attempt.
      seen_.push_back(up);
      if (fail_left_ > 0) {
        --fail_left_;
        // Status and body are copied under the lock, which is then dropped so that a slow client
        // does not block the test's calls.
        const int status = fail_status_;
        const std::string body = fail_body_;
        lock.unlock();
        w.Respond(status, body);
        return;
      }
      if (hold_) {
        ++held_;
        // Wakes WaitHeld.
        cv_.notify_all();
        // Waits for Release; a client that gives up (or dies) ends the wait too.
        while (hold_) {
          // The lock is given up during the pause, or Release could never clear hold_. The flag is
          // read again every 20 ms.
          lock.unlock();
          const bool open = w.Pause(std::chrono::milliseconds(20));
          lock.lock();
          if (!open) {
            // The client has gone, so this upload uses up no id and no scripted answer. The lock
            // is held again here, as held_ needs.
            --held_;
            return;
          }
        }
        --held_;
      }
      id = "ocr-" + std::to_string(next_id_++);
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
      }
      // Taken even when a scripted reply was found; that reply is sent unchanged and the URL is
      // then spent.
      if (!result_urls_.empty()) {
        result_url = std::move(result_urls_.front());
        result_urls_.pop_front();
      }
    }
    if (reply.empty()) {
      const std::string layout = LayoutJSON(up.pdf, id);
      if (layout.empty()) {
        // The failure travels in the reply's code field while the HTTP status stays 200.
        w.Respond(200, Json{{"code", 3}, {"message", "cannot read pdf"}}.dump());
        return;
      }
      {
        // Stored before the reply goes out, because the client may fetch the result as soon as it
        // knows the URL.
        std::lock_guard lock(mu_);
        results_.emplace_back(id, layout);
      }
      if (result_url.empty()) result_url = http_.URL(std::string(kResultPrefix) + id + ".json");
      reply = Json{{"code", 0}, {"message", "ok"}, {"data", {{"id", id}, {"result_url", result_url}}}}.dump();
    }
    w.Respond(200, reply, {{"Content-Type", "application/json"}});
    return;
  }
  if (req.method == "GET" && req.path.starts_with(kResultPrefix)) {
    // Noted as a problem, but the download is still served.
    if (req.HasHeader("Authorization")) Problem("result download carries an authorization header");
    std::string body;
    bool found = false;
    {
      std::lock_guard lock(mu_);
      ++downloads_;
      // A scripted body goes to whichever result is asked for next, whatever its id.
      if (!result_bodies_.empty()) {
        body = std::move(result_bodies_.front());
        result_bodies_.pop_front();
        found = true;
      } else {
        // Cuts the prefix and the five characters of ".json": "/results/ocr-1.json" has 19, and 19
        // - 9 - 5 leaves "ocr-1".
        const std::string id = req.path.substr(kResultPrefix.size(), req.path.size() - kResultPrefix.size() - 5);
        for (const auto& [k, v] : results_) {
          if (k == id) {
            body = v;
            found = true;
          }
        }
      }
    }
    if (!found) {
      w.Respond(404, "no such result");
      return;
    }
    w.Respond(200, body, {{"Content-Type", "application/json"}});
    return;
  }
  Problem("unexpected " + req.method + " " + req.target);
  w.Respond(404, "not found");
}

}  // namespace kelvanto::testing
