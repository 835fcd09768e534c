// kelvarin-pairing-display: the Bluetooth pairing passkey on the device's own screen. A Wayland
// client of its own (the daemon runs it as a child and never links it): one panel on the overlay
// layer of every output, above every window including a fullscreen game, that takes neither
// keyboard nor pointer focus. It shows the passkey as six digits, the peer's name and one line
// saying what to do with the number. It runs until killed (the daemon sends SIGKILL) or until the
// compositor goes away; it holds nothing that needs cleaning up.

#include <gtk-layer-shell.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin_pairing_display/request.h"

namespace kelvarin_pairing_display {
namespace {

void say(const std::string& text) {
  std::fprintf(stderr, "kelvarin-pairing-display: %s\n", text.c_str());
}

// A label of plain text (never markup) in white at `pixels` size.
GtkWidget* text_label(const std::string& text, int pixels, bool bold, bool digits) {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_text(GTK_LABEL(label), text.c_str());
  gtk_label_set_use_markup(GTK_LABEL(label), FALSE);
  gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  PangoAttrList* attrs = pango_attr_list_new();
  pango_attr_list_insert(attrs, pango_attr_size_new_absolute(pixels * PANGO_SCALE));
  pango_attr_list_insert(attrs, pango_attr_foreground_new(0xffff, 0xffff, 0xffff));
  if (bold) pango_attr_list_insert(attrs, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  if (digits) {
    pango_attr_list_insert(attrs, pango_attr_family_new("monospace"));
    pango_attr_list_insert(attrs, pango_attr_letter_spacing_new(pixels / 8 * PANGO_SCALE));
  }
  gtk_label_set_attributes(GTK_LABEL(label), attrs);
  pango_attr_list_unref(attrs);
  return label;
}

class Overlay {
 public:
  explicit Overlay(Request request) : request_(std::move(request)) {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css,
                                    "window.kelvarin-pairing { background-color: #14213d;"
                                    " border: 4px solid #fca311; }",
                                    -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }

  // One panel on each output there is now, and on each that comes later.
  void run() {
    GdkDisplay* display = gdk_display_get_default();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      add(gdk_display_get_monitor(display, i));
    g_signal_connect(display, "monitor-added", G_CALLBACK(+[](GdkDisplay*, GdkMonitor* monitor,
                                                               gpointer self) {
                       static_cast<Overlay*>(self)->add(monitor);
                     }),
                     this);
    g_signal_connect(display, "monitor-removed", G_CALLBACK(+[](GdkDisplay*, GdkMonitor* monitor,
                                                                 gpointer self) {
                       static_cast<Overlay*>(self)->remove(monitor);
                     }),
                     this);
    gtk_main();
  }

 private:
  void add(GdkMonitor* monitor) {
    if (windows_.contains(monitor)) return;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    // An output that has just appeared may not know its size yet; the panel comes once it does.
    if (area.width <= 0 || area.height <= 0) {
      if (!waiting_.contains(monitor))
        waiting_[monitor] = g_signal_connect(
            monitor, "notify::geometry", G_CALLBACK(+[](GdkMonitor* m, GParamSpec*, gpointer self) {
              static_cast<Overlay*>(self)->add(m);
            }),
            this);
      return;
    }
    stop_waiting(monitor);
    // Sizes follow the output's logical height: the digits take about a sixth of it.
    const int height = std::max(area.height, 240);
    const int digits_px = height / 6;
    const int text_px = std::max(height / 28, 12);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_style_context_add_class(gtk_widget_get_style_context(window), "kelvarin-pairing");
    GtkWindow* gtk_window = GTK_WINDOW(window);
    gtk_layer_init_for_window(gtk_window);
    gtk_layer_set_namespace(gtk_window, "kelvarin-pairing-display");
    gtk_layer_set_layer(gtk_window, GTK_LAYER_SHELL_LAYER_OVERLAY);
    gtk_layer_set_monitor(gtk_window, monitor);
    gtk_layer_set_keyboard_mode(gtk_window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
    // Not anchored: centred on the output; other surfaces' reserved edges do not move it.
    gtk_layer_set_exclusive_zone(gtk_window, -1);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, text_px / 2);
    gtk_container_set_border_width(GTK_CONTAINER(box), static_cast<guint>(text_px * 3 / 2));
    gtk_box_pack_start(GTK_BOX(box), text_label("Bluetooth pairing", text_px, false, false), FALSE,
                       FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box),
                       text_label(passkey_text(request_.passkey), digits_px, true, true), FALSE,
                       FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box),
                       text_label(std::string(instruction(request_.method)), text_px, true, false),
                       FALSE, FALSE, 0);
    const std::string device = device_line(request_.device);
    if (!device.empty())
      gtk_box_pack_start(GTK_BOX(box), text_label(device, text_px * 3 / 4, false, false), FALSE,
                         FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);

    // An empty input region: pointer events go to the window below, as if the panel were not
    // there.
    cairo_region_t* nothing = cairo_region_create();
    gtk_widget_input_shape_combine_region(window, nothing);
    cairo_region_destroy(nothing);

    gtk_widget_show_all(window);
    windows_[monitor] = window;
  }

  void stop_waiting(GdkMonitor* monitor) {
    auto waiting = waiting_.find(monitor);
    if (waiting == waiting_.end()) return;
    g_signal_handler_disconnect(monitor, waiting->second);
    waiting_.erase(waiting);
  }

  void remove(GdkMonitor* monitor) {
    stop_waiting(monitor);
    auto found = windows_.find(monitor);
    if (found == windows_.end()) return;
    gtk_widget_destroy(found->second);
    windows_.erase(found);
  }

  Request request_;
  std::map<GdkMonitor*, GtkWidget*> windows_;
  std::map<GdkMonitor*, gulong> waiting_;  // outputs without a size yet: their signal handler
};

int run(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto request = parse_arguments(args);
  if (!request) {
    say(request.error());
    std::fprintf(stderr, "%s\n", kUsage.data());
    return kExitUsage;
  }
  // Nothing here talks to assistive technology; without this GTK looks for its bus.
  g_setenv("NO_AT_BRIDGE", "1", TRUE);
  // Layer surfaces exist only on Wayland. GTK gets no arguments of ours to read.
  gdk_set_allowed_backends("wayland");
  if (!gtk_init_check(nullptr, nullptr)) {
    say("cannot connect to a Wayland compositor (WAYLAND_DISPLAY)");
    return kExitNoDisplay;
  }
  if (!gtk_layer_is_supported()) {
    say("the compositor does not offer layer surfaces");
    return kExitNoDisplay;
  }
  Overlay overlay(std::move(*request));
  overlay.run();
  return 0;
}

}  // namespace
}  // namespace kelvarin_pairing_display

int main(int argc, char** argv) {
  return kelvarin_pairing_display::run(argc, argv);
}
