// Frames. Each origin that a page shows in a frame keeps its storage apart from the page's own (partitioned,
// and held in memory for the length of the run), each within the bound of one origin: a page of another
// computer could so keep that bound many times over with frames of other addresses. Such a page shows no
// document of another origin in a frame; the document is refused as its answer comes, before any of it runs.
// This computer's pages (the engine's, this user's other programs') and the program's own are not held to it.
// Frames whose document is of the page's own origin, or has none of its own (about:blank and srcdoc, data
// and Blob addresses, which keep nothing of their own), stay.
#include "platform/log.hpp"
#include "platform/url.hpp"
#include "platform/webview/gtk_desktop.hpp"

namespace kavelo::webview {

bool this_computers_page(const WebWindow& w) {
  GUri* u = g_uri_parse(w.committed_url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!u) return false;
  const std::string scheme = g_uri_get_scheme(u);
  const char* host = g_uri_get_host(u);
  const bool local = scheme == kAssetScheme || ((scheme == "http" || scheme == "https") && host &&
                                                names_this_computer(host) && w.served_by.empty());
  g_uri_unref(u);
  return local;
}

namespace {

gboolean on_frame_answer(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                         gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* answer = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (webkit_response_policy_decision_is_main_frame_main_resource(answer)) return FALSE;
  const auto* w = static_cast<const WebWindow*>(data);
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(answer);
  const std::string uri = request && webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  const std::string scheme = uri.substr(0, uri.find(':'));
  if (scheme == "about" || scheme == "data" || scheme == "blob") return FALSE;
  if (url_origin(uri) == url_origin(w->committed_url) || this_computers_page(*w)) return FALSE;
  page_log(w, "web views: a frame of {} in window {} was refused: a page shows no other origin's document in a frame ({})",
       url_origin(uri).empty() ? scheme + ":" : url_origin(uri), w->label, url_origin(w->committed_url));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

void keep_frames_to_the_page(WebWindow& w) {
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_frame_answer), &w);
}

}  // namespace kavelo::webview
