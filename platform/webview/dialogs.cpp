// The questions to the person: a message dialog with two buttons, and the folder chooser. Each is shown on the
// main loop and answers through a callback; nobody waits for it. A page decides when a question appears, so
// the dialogs are made so that the page's timing cannot answer them: the cancel button is the default and has
// the keyboard first; the buttons take no click and the dialog no key until it has been on screen, and had the
// keyboard since it last got it, for a moment (a click the person meant for the page lands on a question that
// appeared under the pointer); and a key that was already down when the dialog showed or got the keyboard
// (the person was typing in the page) answers nothing, nor do its repeats, until it has been let go.
#include <gdk/gdkx.h>

#include <bitset>
#include <set>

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

// Whether the dialog takes input yet: not before it is on screen, and then only once it has stayed there for
// the delay, counted again from each time it gets the keyboard.
struct Arming {
  gint64 delay_us;
  std::optional<gint64> since_us;  // when it showed or last got the keyboard
  std::set<guint> swallowed;       // pointer buttons whose press was not taken: their release is not either

  bool armed() const { return since_us && g_get_monotonic_time() - *since_us >= delay_us; }
  void restart() { since_us = g_get_monotonic_time(); }
};

// Keys are taken at the dialog (the keyboard's events reach it first, also those of the parent window it takes
// over); clicks at each button, before the button's own handling. A key pressed too soon counts as held, so
// its repeats answer nothing either until it is let go.
void take_input_only_when_armed(GtkWidget* dialog, std::chrono::milliseconds delay) {
  auto* arming = new Arming{std::chrono::duration_cast<std::chrono::microseconds>(delay).count(), {}, {}};
  g_object_set_data_full(G_OBJECT(dialog), "kavelo-arming", arming, [](gpointer p) { delete static_cast<Arming*>(p); });
  auto restart = +[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
    static_cast<Arming*>(p)->restart();
    return FALSE;
  };
  g_signal_connect(dialog, "map-event", G_CALLBACK(restart), arming);
  g_signal_connect(dialog, "focus-in-event", G_CALLBACK(restart), arming);
  g_signal_connect(dialog, "key-press-event", G_CALLBACK(+[](GtkWidget* w, GdkEventKey* ev, gpointer p) -> gboolean {
                     if (static_cast<Arming*>(p)->armed()) return FALSE;
                     auto* held = static_cast<Keys*>(g_object_get_data(G_OBJECT(w), "kavelo-held-keys"));
                     if (held && ev->hardware_keycode < held->size()) held->set(ev->hardware_keycode);
                     return TRUE;
                   }),
                   arming);
  for (int response : {GTK_RESPONSE_OK, GTK_RESPONSE_ACCEPT, GTK_RESPONSE_CANCEL}) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    if (!button) continue;
    g_signal_connect(button, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* ev, gpointer p) -> gboolean {
                       auto* a = static_cast<Arming*>(p);
                       if (a->armed() && !a->swallowed.contains(ev->button)) return FALSE;
                       a->swallowed.insert(ev->button);
                       return TRUE;
                     }),
                     arming);
    g_signal_connect(button, "button-release-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* ev, gpointer p) -> gboolean {
                       return static_cast<Arming*>(p)->swallowed.erase(ev->button) > 0;
                     }),
                     arming);
  }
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
  ignore_keys_already_down(dialog);
  take_input_only_when_armed(dialog, arm_delay);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  gtk_widget_show_all(dialog);
  // After showing: the folder chooser puts the keyboard on its own widgets as it maps.
  if (GtkWidget* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL))
    gtk_widget_grab_focus(cancel);
}

}  // namespace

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

}  // namespace kavelo::webview
