// The questions to the person: a message dialog with two buttons, and the folder chooser. Each is shown on the
// main loop and answers through a callback; nobody waits for it. A page decides when a question appears, so
// the dialogs are made so that the page's timing cannot answer them: the cancel button is the default and has
// the keyboard first; the buttons take no click and the dialog no key until it has been on screen, and had the
// keyboard since it last got it, for a moment (a click the person meant for the page lands on a question that
// appeared under the pointer); and a key that was already down when the dialog showed or got the keyboard
// (the person was typing in the page) answers nothing, nor do its repeats, until it has been let go.
#include <gdk/gdkx.h>

#include <fmt/format.h>

#include <bitset>
#include <deque>
#include <set>

#include "platform/log.hpp"
#include "platform/webview/gtk_desktop.hpp"

namespace kavelo::webview {
namespace {

using Keys = std::bitset<256>;  // by X key code

GtkWindow* parent_window(Desktop& d) {
  WebWindow* w = d.find("main");
  return w ? GTK_WINDOW(w->gtk) : nullptr;
}

// The keys that are down now. Only X11 tells; elsewhere none is known to be.
Keys keys_down(GtkWidget* widget) {
  Keys down;
  GdkDisplay* d = gtk_widget_get_display(widget);
  if (!d || !GDK_IS_X11_DISPLAY(d)) return down;
  char keys[32];
  XQueryKeymap(GDK_DISPLAY_XDISPLAY(d), keys);
  for (std::size_t code = 0; code < down.size(); ++code)
    if ((keys[code / 8] >> (code % 8)) & 1) down.set(code);
  return down;
}

// The keys down when the dialog shows, and again when it gets the focus: a modal dialog takes its parent's keys
// as soon as it shows, whether or not anything moves the focus to it.
void ignore_keys_already_down(GtkWidget* dialog) {
  auto* held = new Keys(keys_down(dialog));
  g_object_set_data_full(G_OBJECT(dialog), "kavelo-held-keys", held, [](gpointer p) { delete static_cast<Keys*>(p); });
  g_signal_connect(dialog, "focus-in-event", G_CALLBACK(+[](GtkWidget* w, GdkEventFocus*, gpointer p) -> gboolean {
                     *static_cast<Keys*>(p) |= keys_down(w);
                     return FALSE;
                   }),
                   held);
  g_signal_connect(dialog, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* ev, gpointer p) -> gboolean {
                     const Keys& held = *static_cast<Keys*>(p);
                     return ev->hardware_keycode < held.size() && held.test(ev->hardware_keycode);
                   }),
                   held);
  g_signal_connect(dialog, "key-release-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* ev, gpointer p) -> gboolean {
                     Keys& held = *static_cast<Keys*>(p);
                     if (ev->hardware_keycode >= held.size() || !held.test(ev->hardware_keycode)) return FALSE;
                     held.reset(ev->hardware_keycode);
                     return TRUE;
                   }),
                   held);
}

// The display's time now (X11 only: a round trip to the server), the clock of its events' times.
std::optional<guint32> display_time(GtkWidget* widget) {
  GdkWindow* window = gtk_widget_get_window(widget);
  if (!window || !GDK_IS_X11_WINDOW(window)) return std::nullopt;
  return gdk_x11_get_server_time(window);
}

// Whether the dialog takes input yet: not before it is on screen, and then only once it has stayed there for
// the delay, counted again from each time it gets the keyboard.
struct Arming {
  gint64 delay_us;
  std::optional<gint64> since_us;  // when it showed or last got the keyboard
  std::set<guint> swallowed;       // pointer buttons whose press was not taken: their release is not either
  std::optional<gint64> dropped_us;  // when a press was last not taken
  // The display's time when it showed or last got the keyboard. A web view hands a key that its page did not
  // take back to the window when its page has answered, which under load comes long after the key was
  // pressed and let go; by then a question may have the keyboard, and such a key reaches it.
  std::optional<guint32> since_display;

  bool armed() const { return since_us && g_get_monotonic_time() - *since_us >= delay_us; }
  // Whether an event of the display's time `t` happened before the dialog showed or last got the keyboard.
  bool before(guint32 t) const { return since_display && static_cast<gint32>(t - *since_display) < 0; }
  void restart(GtkWidget* dialog) {
    since_us = g_get_monotonic_time();
    since_display = display_time(dialog);
  }
};

// The armed state of the dialog that owns a window of the display, if any: the dialog is the window's
// toplevel.
Arming* arming_of(GdkWindow* window) {
  if (!window) return nullptr;
  gpointer widget = nullptr;
  gdk_window_get_user_data(gdk_window_get_toplevel(window), &widget);
  if (!widget || !GTK_IS_WIDGET(widget)) return nullptr;
  return static_cast<Arming*>(g_object_get_data(G_OBJECT(gtk_widget_get_toplevel(GTK_WIDGET(widget))), "kavelo-arming"));
}

// Whether a click on a dialog counts: not before the dialog is armed, nor the rest of a click whose press came
// too soon (its release, a second press of the same button held since).
bool click_counts(const GdkEvent* event) {
  Arming* a = nullptr;
  switch (event->type) {
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS: {
      if (!(a = arming_of(event->any.window))) return true;
      // A double or triple click whose first press was not taken is not one (GDK reports it after its press).
      const bool series_cut = event->type != GDK_BUTTON_PRESS && a->dropped_us &&
                              g_get_monotonic_time() - *a->dropped_us < 2 * G_USEC_PER_SEC;
      if (a->armed() && !series_cut && !a->swallowed.contains(event->button.button)) return true;
      if (event->type != GDK_BUTTON_PRESS) return false;  // its press had its own say, and its release follows that
      a->swallowed.insert(event->button.button);
      a->dropped_us = g_get_monotonic_time();
      return false;
    }
    case GDK_BUTTON_RELEASE:
      if (!(a = arming_of(event->any.window))) return true;
      return a->swallowed.erase(event->button.button) == 0;
    default:
      return true;
  }
}

// A click reaches the widget under the pointer first (a row of a file chooser's list, whose double-click
// chooses, as well as a button), so the dialogs' clicks are judged here, before GTK hands them to any widget.
void judge_clicks_before_widgets() {
  static bool judging = false;
  if (judging) return;
  judging = true;
  gdk_event_handler_set(
      +[](GdkEvent* event, gpointer) {
        if (click_counts(event)) gtk_main_do_event(event);
      },
      nullptr, nullptr);
}

// Keys are taken at the dialog (the keyboard's events reach it first, also those of the parent window it takes
// over); clicks before any widget of it. A key pressed too soon counts as held, so its repeats answer nothing
// either until it is let go.
void take_input_only_when_armed(GtkWidget* dialog, std::chrono::milliseconds delay) {
  judge_clicks_before_widgets();
  auto* arming = new Arming{std::chrono::duration_cast<std::chrono::microseconds>(delay).count(), {}, {}, {}};
  g_object_set_data_full(G_OBJECT(dialog), "kavelo-arming", arming, [](gpointer p) { delete static_cast<Arming*>(p); });
  auto restart = +[](GtkWidget* dialog, GdkEvent*, gpointer p) -> gboolean {
    static_cast<Arming*>(p)->restart(dialog);
    return FALSE;
  };
  g_signal_connect(dialog, "map-event", G_CALLBACK(restart), arming);
  g_signal_connect(dialog, "focus-in-event", G_CALLBACK(restart), arming);
  // A key pressed or let go before the dialog showed or got the keyboard was meant for something else, and
  // says nothing of the keys held now.
  g_signal_connect(dialog, "key-release-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* ev, gpointer p) -> gboolean {
                     return static_cast<Arming*>(p)->before(ev->time);
                   }),
                   arming);
  g_signal_connect(dialog, "key-press-event", G_CALLBACK(+[](GtkWidget* w, GdkEventKey* ev, gpointer p) -> gboolean {
                     if (static_cast<Arming*>(p)->before(ev->time)) return TRUE;
                     if (static_cast<Arming*>(p)->armed()) return FALSE;
                     auto* held = static_cast<Keys*>(g_object_get_data(G_OBJECT(w), "kavelo-held-keys"));
                     if (held && ev->hardware_keycode < held->size()) held->set(ev->hardware_keycode);
                     return TRUE;
                   }),
                   arming);
}

// Shows the dialog and hands its response to `answer` once, then destroys it. A dialog destroyed without a
// response (its parent window closed and took it along) answers GTK_RESPONSE_NONE, without the widget.
void show_for_answer(GtkWidget* dialog, std::chrono::milliseconds arm_delay,
                     std::function<void(GtkWidget*, int)> answer) {
  struct Pending {
    std::function<void(GtkWidget*, int)> answer;
    bool answered = false;
  };
  g_signal_connect_data(dialog, "response", G_CALLBACK(+[](GtkDialog* dlg, gint response, gpointer p) {
                          auto* pending = static_cast<Pending*>(p);
                          if (pending->answered) return;
                          pending->answered = true;
                          pending->answer(GTK_WIDGET(dlg), response);
                          gtk_widget_destroy(GTK_WIDGET(dlg));
                        }),
                        new Pending{std::move(answer)},
                        [](gpointer p, GClosure*) {
                          auto* pending = static_cast<Pending*>(p);
                          if (!pending->answered) pending->answer(nullptr, GTK_RESPONSE_NONE);
                          delete pending;
                        },
                        GConnectFlags(0));
  // In this order: a key from before the dialog is dropped before it can touch the keys held.
  take_input_only_when_armed(dialog, arm_delay);
  ignore_keys_already_down(dialog);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  gtk_widget_show_all(dialog);
  // After showing: the folder chooser puts the keyboard on its own widgets as it maps.
  if (GtkWidget* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL))
    gtk_widget_grab_focus(cancel);
}

// The dialogs that a page's engine opens for it, taken as questions to the person: shown only while no other
// question is (the place is taken here and given back with the answer), and then as the program's own are,
// except that they hold no window: the person can close the window, use its menu or quit while a page asks.
// What no page of the program has a use for is refused at once.

// An origin as the person knows it, when the address can be read and has a host.
std::optional<std::string> readable_origin(const char* uri) {
  if (!uri) return std::nullopt;
  return kavelo::webview::readable_origin(std::string(uri));
}

// Whether a document of another origin (or one whose address cannot be read) has been in a frame of the view's
// page since it was committed. Frames without an origin of their own (about:blank and srcdoc, data and Blob
// addresses) hold what the page or one of its frames put there.
bool& other_frames_seen(WebKitWebView* view) {
  auto* seen = static_cast<bool*>(g_object_get_data(G_OBJECT(view), "kavelo-other-frames"));
  if (!seen) {
    seen = new bool(false);
    g_object_set_data_full(G_OBJECT(view), "kavelo-other-frames", seen, [](gpointer p) { delete static_cast<bool*>(p); });
  }
  return *seen;
}

gboolean note_frame_answer(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                           gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* answer = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (webkit_response_policy_decision_is_main_frame_main_resource(answer)) return FALSE;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(answer);
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(answer);
  const char* uri = response && webkit_uri_response_get_uri(response) ? webkit_uri_response_get_uri(response)
                    : request                                        ? webkit_uri_request_get_uri(request)
                                                                     : nullptr;
  const std::string text = uri ? uri : "";
  const std::string scheme = text.substr(0, text.find(':'));
  if (scheme == "about" || scheme == "data" || scheme == "blob") return FALSE;
  const auto frame = readable_origin(uri);
  const auto page = readable_origin(webkit_web_view_get_uri(view));
  if (!frame || !page || *frame != *page) other_frames_seen(view) = true;
  return FALSE;
}

// What the person is told of who asks: the page, where the question can only be its own; otherwise that it
// cannot be told.
std::string who_asks(WebKitWebView* view) {
  const auto page = readable_origin(webkit_web_view_get_uri(view));
  if (!page) return "een pagina waarvan het adres niet te lezen is";
  if (other_frames_seen(view)) return fmt::format("de pagina op {} of een kader van een andere site daarin", *page);
  return fmt::format("de pagina op {}", *page);
}

std::string capitalised(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// The page a refusal is for, in the log: its origin, or that it cannot be told.
std::string page_of(WebKitWebView* view) {
  const auto page = readable_origin(webkit_web_view_get_uri(view));
  if (!page) return "a page whose address cannot be read";
  return other_frames_seen(view) ? *page + " or a frame of another site in it" : *page;
}

GtkWindow* window_of(WebKitWebView* view) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  return GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
}

const WebWindow* web_window(Desktop& d, WebKitWebView* view) { return d.window_of_view(view); }

// The questions a window's pages put lately (when each was asked), and until when their next ones are refused.
struct QuestionsAsked {
  std::deque<gint64> at_us;
  gint64 refused_until_us = 0;
};

QuestionsAsked& questions_asked(WebKitWebView* view) {
  auto* asked = static_cast<QuestionsAsked*>(g_object_get_data(G_OBJECT(view), "kavelo-questions-asked"));
  if (!asked) {
    asked = new QuestionsAsked;
    g_object_set_data_full(G_OBJECT(view), "kavelo-questions-asked", asked,
                           [](gpointer p) { delete static_cast<QuestionsAsked*>(p); });
  }
  return *asked;
}

// Whether the window's pages may put one more question: not after `page_questions_in_a_row` within the span,
// and then not until they have asked none for the span (each question refused meanwhile starts it again).
bool may_ask_again(Desktop& d, WebKitWebView* view, std::string_view what) {
  QuestionsAsked& asked = questions_asked(view);
  const gint64 now = g_get_monotonic_time();
  const gint64 span = std::chrono::duration_cast<std::chrono::microseconds>(d.page_question_span).count();
  if (now < asked.refused_until_us) {
    asked.refused_until_us = now + span;
    return false;
  }
  while (!asked.at_us.empty() && now - asked.at_us.front() >= span) asked.at_us.pop_front();
  if (asked.at_us.size() >= d.page_questions_in_a_row) {
    asked.refused_until_us = now + span;
    asked.at_us.clear();
    page_log(web_window(d, view),
             "a page's {} was not shown: the pages of this window asked {} questions within {} s; their further "
             "questions are refused until they have asked none for {} s ({})",
             what, d.page_questions_in_a_row, d.page_question_span.count() / 1000.0,
             d.page_question_span.count() / 1000.0, page_of(view));
    return false;
  }
  asked.at_us.push_back(now);
  return true;
}

// The question place for a page's dialog, or null (and the log says why) when none may be shown now.
std::shared_ptr<QuestionPlace> place_for_page(Desktop& d, WebKitWebView* view, std::string_view what) {
  if (!d.plugins.dialog) {
    page_log(web_window(d, view), "a page's {} was not shown: the program shows no dialogs ({})", what, page_of(view));
    return nullptr;
  }
  if (!may_ask_again(d, view, what)) return nullptr;
  if (!d.shared->question_place->take()) {
    page_log(web_window(d, view), "a page's {} was not shown: another question is open ({})", what, page_of(view));
    return nullptr;
  }
  return d.shared->question_place;
}

// What a page writes into a question: at most this many bytes and lines of it, cut before a character, so
// that no page can make a question larger than the screen.
constexpr std::size_t kPageTextBytes = 1000;
constexpr std::size_t kPageTextLines = 12;
std::string page_text(const char* text) {
  const std::string_view s = text ? text : "";
  std::size_t end = std::min(s.size(), kPageTextBytes);
  // Every break the text's layout makes a new line of: a line feed, a carriage return (with its line feed),
  // and the Unicode line and paragraph separators (E2 80 A8, E2 80 A9).
  std::size_t lines = 1;
  for (std::size_t i = 0; i < end; ++i) {
    std::size_t width = 0;
    if (s[i] == '\n') width = 1;
    else if (s[i] == '\r') width = i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
    else if (s.substr(i, 3) == "\xE2\x80\xA8" || s.substr(i, 3) == "\xE2\x80\xA9") width = 3;
    if (width == 0) continue;
    if (++lines > kPageTextLines) {
      end = i;
      break;
    }
    i += width - 1;
  }
  while (end < s.size() && end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  if (end == s.size()) return std::string(s);
  return std::string(s.substr(0, end)) + "…";
}

// A page's text in a message dialog takes at most the lines the text may have, however its lines wrap.
void bound_page_text(GtkWidget* dialog) {
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* c = children; c; c = c->next) {
    if (!GTK_IS_LABEL(c->data)) continue;
    GtkLabel* label = GTK_LABEL(c->data);
    gtk_label_set_line_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
    gtk_label_set_ellipsize(label, PANGO_ELLIPSIZE_END);
    gtk_label_set_lines(label, static_cast<gint>(kPageTextLines) * 2);
  }
  g_list_free(children);
}

// Whether the page in the view may hold the pointer or take the screen: only this computer's page or the
// program's own, and only when it alone can have asked.
bool may_take_the_screen(Desktop& d, WebKitWebView* view) {
  const WebWindow* w = web_window(d, view);
  return w && asking_origin(view) && this_computers_page(*w);
}

// Lets the page in the view take the whole screen only while it may.
void keep_the_screen(Desktop& d, WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  const gboolean may = may_take_the_screen(d, view);
  if (webkit_settings_get_enable_fullscreen(settings) != may) webkit_settings_set_enable_fullscreen(settings, may);
}

gboolean on_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer data) {
  auto& d = *static_cast<Desktop*>(data);
  auto place = place_for_page(d, view, "file chooser");
  if (!place) {
    webkit_file_chooser_request_cancel(request);
    return TRUE;
  }
  const std::string title = "Een bestand kiezen voor " + who_asks(view);
  GtkWidget* dlg = gtk_file_chooser_dialog_new(title.c_str(), window_of(view), GTK_FILE_CHOOSER_ACTION_OPEN,
                                               "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dlg), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dlg), webkit_file_chooser_request_get_select_multiple(request));
  if (GtkFileFilter* filter = webkit_file_chooser_request_get_mime_types_filter(request))
    gtk_file_chooser_set_filter(GTK_FILE_CHOOSER(dlg), filter);
  g_object_ref(request);
  show_for_answer(dlg, d.question_arm_delay, [request, place](GtkWidget* dlg, int response) {
    std::vector<std::string> files;
    if (dlg && response == GTK_RESPONSE_ACCEPT) {
      GSList* chosen = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dlg));
      for (GSList* f = chosen; f; f = f->next) files.emplace_back(static_cast<char*>(f->data));
      g_slist_free_full(chosen, g_free);
    }
    if (files.empty()) {
      webkit_file_chooser_request_cancel(request);
    } else {
      std::vector<const char*> names;
      for (const auto& f : files) names.push_back(f.c_str());
      names.push_back(nullptr);
      webkit_file_chooser_request_select_files(request, names.data());
    }
    g_object_unref(request);
    place->give_back();
  });
  return TRUE;
}

// A page's alert, confirm and prompt. Leaving a page is the program's to decide: a page's question before it is
// left (beforeunload) is answered "leave" without a dialog.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* sd, gpointer data) {
  auto& d = *static_cast<Desktop*>(data);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(sd);
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(sd, TRUE);
    return TRUE;
  }
  auto place = place_for_page(d, view, "message");
  if (!place) {
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(sd, FALSE);
    return TRUE;  // a prompt not given a text answers null
  }
  const bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
  const std::string title = fmt::format("{} {}:", capitalised(who_asks(view)), alert ? "zegt" : "vraagt");
  GtkWidget* dlg = gtk_message_dialog_new(window_of(view), GTK_DIALOG_DESTROY_WITH_PARENT,
                                          alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                          title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", page_text(webkit_script_dialog_get_message(sd)).c_str());
  bound_page_text(dlg);
  gtk_window_set_title(GTK_WINDOW(dlg), title.c_str());
  // An alert's one button closes it, as the safe answer does elsewhere.
  if (alert) gtk_dialog_add_button(GTK_DIALOG(dlg), "OK", GTK_RESPONSE_CANCEL);
  else gtk_dialog_add_buttons(GTK_DIALOG(dlg), "Annuleren", GTK_RESPONSE_CANCEL, "OK", GTK_RESPONSE_OK, nullptr);
  GtkWidget* entry = nullptr;
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), page_text(webkit_script_dialog_prompt_get_default_text(sd)).c_str());
    gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dlg))), entry, FALSE, FALSE, 0);
  }
  webkit_script_dialog_ref(sd);
  show_for_answer(dlg, d.question_arm_delay, [sd, type, entry, place](GtkWidget* dlg, int response) {
    const bool ok = dlg && response == GTK_RESPONSE_OK;
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(sd, ok);
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT && ok) webkit_script_dialog_prompt_set_text(sd, gtk_entry_get_text(GTK_ENTRY(entry)));
    webkit_script_dialog_close(sd);
    webkit_script_dialog_unref(sd);
    place->give_back();
  });
  return TRUE;
}

}  // namespace

std::optional<std::string> asking_origin(WebKitWebView* view) {
  if (other_frames_seen(view)) return std::nullopt;
  return readable_origin(webkit_web_view_get_uri(view));
}

void Desktop::confirm(const MessageDialog& m, std::function<void(bool ok)> answered) {
  if (!plugins.dialog) return answered(false);
  post([this, m, answered = std::move(answered)] {
    GtkWidget* dlg =
        gtk_message_dialog_new(parent_window(*this), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", m.title.c_str());
    if (!m.message.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dlg), "%s", m.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), m.title.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dlg), m.cancel_label.c_str(), GTK_RESPONSE_CANCEL, m.ok_label.c_str(),
                           GTK_RESPONSE_OK, nullptr);
    show_for_answer(dlg, question_arm_delay, [answered](GtkWidget*, int response) { answered(response == GTK_RESPONSE_OK); });
  });
}

void Desktop::pick_folder(const std::string& title, std::function<void(std::optional<std::string>)> chosen) {
  if (!plugins.dialog) return chosen(std::nullopt);
  post([this, title, chosen = std::move(chosen)] {
    GtkWidget* dlg = gtk_file_chooser_dialog_new(title.c_str(), parent_window(*this), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                 "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dlg), TRUE);
    show_for_answer(dlg, question_arm_delay, [chosen](GtkWidget* dlg, int response) {
      std::optional<std::string> path;
      if (dlg && response == GTK_RESPONSE_ACCEPT)
        if (char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dlg))) {
          path = f;
          g_free(f);
        }
      chosen(std::move(path));
    });
  });
}

// Printing, choosing a colour and signing in to a site are refused: no page of the program prints (and
// printing to a file would write one where the page's dialog suggests), none takes a colour from the person,
// and none signs in through the web view's own form (the engine's page and a team server's sign in the program's
// own way; a form of the web view's would ask for a password in the program's name). Holding the pointer and
// taking the whole screen are left to this computer's pages and the program's own: a page of another computer
// that holds either keeps the person from everything else, the questions included.
void govern_page_dialogs(Desktop& d, WebKitWebView* view) {
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(on_file_chooser), &d);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), &d);
  g_signal_connect(view, "decide-policy", G_CALLBACK(note_frame_answer), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent ev, gpointer) {
                     if (ev == WEBKIT_LOAD_COMMITTED) other_frames_seen(view) = false;
                   }),
                   nullptr);
  g_signal_connect(view, "print", G_CALLBACK(+[](WebKitWebView* view, WebKitPrintOperation*, gpointer d) -> gboolean {
                     page_log(web_window(*static_cast<Desktop*>(d), view),
                              "a page's print dialog was refused: the program prints nothing for pages ({})", page_of(view));
                     return TRUE;
                   }),
                   &d);
  g_signal_connect(view, "run-color-chooser",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitColorChooserRequest* request, gpointer d) -> gboolean {
                     page_log(web_window(*static_cast<Desktop*>(d), view),
                              "a page's colour chooser was refused: no page of the program takes a colour ({})",
                              page_of(view));
                     webkit_color_chooser_request_cancel(request);
                     return TRUE;
                   }),
                   &d);
  g_signal_connect(view, "authenticate",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitAuthenticationRequest* request, gpointer d) -> gboolean {
                     page_log(web_window(*static_cast<Desktop*>(d), view),
                              "a page's sign-in dialog was refused: pages sign in their own way ({})", page_of(view));
                     webkit_authentication_request_cancel(request);
                     return TRUE;
                   }),
                   &d);
  g_signal_connect(view, "permission-request",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitPermissionRequest* request, gpointer d) -> gboolean {
                     if (!WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) return FALSE;
                     if (may_take_the_screen(*static_cast<Desktop*>(d), view)) return FALSE;
                     page_log(web_window(*static_cast<Desktop*>(d), view),
                              "a page's hold on the pointer was refused: only this computer's pages may hold it ({})",
                              page_of(view));
                     webkit_permission_request_deny(request);
                     return TRUE;
                   }),
                   &d);
  // Full screen is switched off in the page itself (a request the view turned down in its signal would leave
  // WebKit waiting on it), from the start, and on for a page that may take the screen once it is committed
  // (after the window has its address); a page needs a click for it, which comes after that.
  webkit_settings_set_enable_fullscreen(webkit_web_view_get_settings(view), FALSE);
  g_signal_connect_after(view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent ev, gpointer d) {
                           if (ev == WEBKIT_LOAD_COMMITTED) keep_the_screen(*static_cast<Desktop*>(d), view);
                         }),
                         &d);
  g_signal_connect_after(view, "decide-policy", G_CALLBACK(+[](WebKitWebView* view, WebKitPolicyDecision*,
                                                                WebKitPolicyDecisionType type, gpointer d) -> gboolean {
                           if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) keep_the_screen(*static_cast<Desktop*>(d), view);
                           return FALSE;
                         }),
                         &d);
}

}  // namespace kavelo::webview
