// Downloads. No page of this program saves files (the pages that the program shows keep their data in the
// engine or the server, and the program's own downloads, updates and Ollama, go through its own clients), so
// a download that a page starts (a link with `download`, an answer the web view cannot show, a Blob or data
// address) is cancelled as it starts, before anything is written, and the log says so.
#include "platform/log.hpp"
#include "platform/webview/gtk_desktop.hpp"

namespace kavelo::webview {
namespace {

// Where a download comes from, for the log: the origin of its address, or the scheme alone for an address
// without a host (a Blob's, a data address, whose rest may be the file itself).
std::string download_source(const char* uri) {
  GUri* u = uri ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr;
  if (!u) return "an address that cannot be read";
  const auto origin = g_uri_get_host(u) ? url_origin(uri) : std::nullopt;
  std::string source = origin ? origin_text(*origin) : std::string(g_uri_get_scheme(u)) + ":";
  g_uri_unref(u);
  return source;
}

}  // namespace

void refuse_downloads(WebKitWebView* view) {
  WebKitWebContext* context = webkit_web_view_get_context(view);
  if (!context || g_object_get_data(G_OBJECT(context), "kavelo-refuses-downloads")) return;
  g_object_set_data(G_OBJECT(context), "kavelo-refuses-downloads", GINT_TO_POINTER(1));
  g_signal_connect(context, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                     webkit_download_cancel(download);
                     WebKitURIRequest* request = webkit_download_get_request(download);
                     page_log(window_showing(webkit_download_get_web_view(download)),
                              "a page's download was refused: the program saves no files for pages ({})",
                          download_source(request ? webkit_uri_request_get_uri(request) : nullptr));
                   }),
                   nullptr);
}

}  // namespace kavelo::webview
