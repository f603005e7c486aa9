// What a window's pages make the program log. A page decides how often it asks for what is refused (a print
// dialog in a loop, a frame of another site again and again), so each origin a window shows has a share of the
// log, and all pages together one; past its share a page's lines are counted instead of written, so that one
// page cannot fill the run's log and leave nothing for what comes after it. The line that gives such a count is
// one of the page's own lines and takes its share: a page that moves between origins whose shares are used up
// would otherwise write one at every move. What no share holds any more is written when the window closes (once
// for each origin it showed), and past the share of all pages once, when the program ends.
#include <map>
#include <utility>

#include "platform/webview/gtk_desktop.hpp"

namespace kavelo::webview {
namespace {

struct Share {
  std::size_t bytes = 0;     // written
  std::size_t left_out = 0;  // lines left out since the count was last written
  bool said = false;         // the log has said that this share is used up
};

// Main thread only.
struct PageLogs {
  std::map<std::pair<std::string, std::string>, Share> shares;  // by window and origin
  std::size_t bytes = 0;
  bool said = false;
  std::size_t left_out = 0;  // lines past every share, of windows that closed: written when the program ends
};

PageLogs& page_logs() {
  static PageLogs logs;
  return logs;
}

constexpr const char* kUnreadable = "an address that cannot be read";

// The origin whose share a window's line takes: its page's, or one share for every address that cannot be read.
std::string share_of(const WebWindow& w) {
  return readable_origin(w.committed_url).value_or(kUnreadable);
}

// What a line takes in the log: its start, the text as written, its end.
std::size_t logged_size(const std::string& text) { return escape_controls(cut_for_log(text, kLogLineBytes)).size() + 10; }

// Writes the count of a share's lines left out where the shares hold the line, or, for a window that closes,
// where the share of all pages does; else it is kept (for a closing window, in the count of the run).
void say_left_out(PageLogs& logs, const std::string& label, const std::string& origin, Share& share, bool closing) {
  if (share.left_out == 0) return;
  const std::string line =
      fmt::format("window {}: {} further lines of the pages of {} were left out of the log", label, share.left_out, origin);
  const std::size_t size = logged_size(line);
  const bool all_share = logs.bytes + size <= kPagesLogBytes;
  if (all_share && (closing || share.bytes + size <= kPageLogBytes)) {
    share.bytes += size;
    logs.bytes += size;
    log_line(line);
  } else if (closing) {
    logs.left_out += share.left_out;
  } else {
    return;
  }
  share.left_out = 0;
}

}  // namespace

const WebWindow* window_showing(WebKitWebView* view) {
  if (!view) return nullptr;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  auto* d = top ? static_cast<Desktop*>(g_object_get_data(G_OBJECT(top), "kavelo-desktop")) : nullptr;
  return d ? d->window_of_view(view) : nullptr;
}

void page_log_line(const WebWindow* w, const std::string& text) {
  PageLogs& logs = page_logs();
  const std::string label = w ? w->label : "";
  const std::string origin = w ? share_of(*w) : kUnreadable;
  Share& share = logs.shares[{label, origin}];
  const std::size_t size = logged_size(text);
  const bool own_share = share.bytes + size <= kPageLogBytes;
  const bool all_share = logs.bytes + size <= kPagesLogBytes;
  if (own_share && all_share) {
    share.bytes += size;
    logs.bytes += size;
    log_line(text);
    return;
  }
  ++share.left_out;
  if (!own_share && !share.said) {
    share.said = true;
    klog("window {}: the pages of {} have written {} KiB to the log; their further lines are counted, not written",
         label, origin, kPageLogBytes >> 10);
  }
  if (!all_share && !logs.said) {
    logs.said = true;
    klog("the pages have written {} MiB to the log in this run; their further lines are counted, not written",
         kPagesLogBytes >> 20);
  }
}

void page_log_settle(const WebWindow& w, bool closing) {
  PageLogs& logs = page_logs();
  const std::string now = share_of(w);
  for (auto it = logs.shares.begin(); it != logs.shares.end();) {
    auto& [key, share] = *it;
    if (key.first != w.label || (!closing && key.second == now)) {
      ++it;
      continue;
    }
    say_left_out(logs, key.first, key.second, share, closing);
    it = closing ? logs.shares.erase(it) : std::next(it);
  }
}

}  // namespace kavelo::webview

namespace kavelo::webview {

void page_log_end() {
  PageLogs& logs = page_logs();
  if (logs.left_out == 0) return;
  klog("{} further lines of the pages of windows that closed were left out of the log", logs.left_out);
  logs.left_out = 0;
}

}  // namespace kavelo::webview
