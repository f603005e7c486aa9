// The questions to the person: a message dialog with two buttons, and the folder chooser. Each is shown on the
// main loop and answers through a callback; nobody waits for it. A page decides when a question appears, so
// the dialogs are made so that the page's timing cannot answer them: the cancel button is the default and has
// the keyboard first, and a key that was already down when the dialog showed or got the keyboard (the person
// was typing in the page) answers nothing, nor do its repeats, until it has been let go.
#include <gdk/gdkx.h>

#include <bitset>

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

// Shows the dialog and hands its response to `answer` once, then destroys it. A dialog destroyed without a
// response (its parent window closed and took it along) answers GTK_RESPONSE_NONE, without the widget.
void show_for_answer(GtkWidget* dialog, std::function<void(GtkWidget*, int)> answer) {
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
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  if (GtkWidget* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL))
    gtk_widget_grab_focus(cancel);
  gtk_widget_show_all(dialog);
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
    show_for_answer(dlg, [answered](GtkWidget*, int response) { answered(response == GTK_RESPONSE_OK); });
  });
}

void Desktop::pick_folder(const std::string& title, std::function<void(std::optional<std::string>)> chosen) {
  if (!plugins.dialog) return chosen(std::nullopt);
  post([this, title, chosen = std::move(chosen)] {
    GtkWidget* dlg = gtk_file_chooser_dialog_new(title.c_str(), parent_window(*this), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                 "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dlg), TRUE);
    show_for_answer(dlg, [chosen](GtkWidget* dlg, int response) {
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
