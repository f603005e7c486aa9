// Frames. Each origin that a page shows in a frame keeps its storage apart from the page's own (partitioned,
// and held in memory for the length of the run), each within the bound of one origin: a page of another
// computer could so keep that bound many times over with frames of other addresses. Such a page shows no
// document of another origin in a frame; the document is refused as its answer comes, before any of it runs.
// This computer's pages (the engine's, this user's other programs') and the program's own are not held to it.
// Frames whose document is of the page's own origin, or has none of its own (about:blank and srcdoc, data
// addresses, which keep nothing of their own), stay; a Blob address is of the origin that made it. An address
// whose origin cannot be read is of no origin: not the page's, and no page of it is this computer's.
// The page's origin is that of the answer that delivered it: a document that WebKit made without one (a Blob's,
// a data: or about: address, an error page) has none, so every frame of an origin is refused in it.
//
// Every document the view is given is also held to what the storage bound stopped: none of an origin that
// keeps more than its bound shows again in this run, in any window or frame.
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "platform/webview/gtk_desktop.hpp"

namespace kavelo::webview {

bool this_computers_page(const WebWindow& w) {
  const auto& origin = w.served_origin;
  if (!origin) return false;
  return origin->scheme == kAssetScheme || ((origin->scheme == "http" || origin->scheme == "https") &&
                                            names_this_computer(origin->host) && w.served_by.empty());
}

bool programs_own_page(const WebWindow& w) { return w.served_origin && w.served_origin->scheme == kAssetScheme; }

std::optional<Origin> own_origin(std::string_view url) {
  constexpr std::string_view kBlob = "blob:";
  if (url.size() >= kBlob.size() && iequals(url.substr(0, kBlob.size()), kBlob)) return std::nullopt;
  return url_origin(url);
}

namespace {

std::string origin_or(const std::optional<Origin>& origin, std::string_view otherwise) {
  return origin ? origin_text(*origin) : std::string(otherwise);
}

struct Watch {
  Desktop* desktop;
  WebWindow* window;
};

gboolean on_answer(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* answer = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  const auto* watch = static_cast<const Watch*>(data);
  WebWindow* w = watch->window;
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(answer);
  const std::string uri = request && webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  const auto origin = url_origin(uri);
  // The stop's own line in the log says that its documents are refused from then on.
  if (origin && watch->desktop->stopped_origins.contains(*origin)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (webkit_response_policy_decision_is_main_frame_main_resource(answer)) return FALSE;
  const std::string scheme = uri.substr(0, uri.find(':'));
  if (scheme == "about" || scheme == "data") return FALSE;
  if ((origin && origin == w->served_origin) || this_computers_page(*w)) {
    if (origin) w->shown_origins.insert(*origin);
    return FALSE;
  }
  page_log(w, "web views: a frame of {} in window {} was refused: a page shows no other origin's document in a frame ({})",
           origin_or(origin, scheme + ":"), w->label, origin_or(w->served_origin, "a document no server delivered"));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

void keep_frames_to_the_page(Desktop& d, WebWindow& w) {
  g_signal_connect_data(w.view, "decide-policy", G_CALLBACK(on_answer), new Watch{&d, &w},
                        [](gpointer p, GClosure*) { delete static_cast<Watch*>(p); }, GConnectFlags{});
}

}  // namespace kavelo::webview
