// build/tests/fake-sni-watcher: a StatusNotifierWatcher of our own on the
// session bus, for the tray's tests. It owns org.kde.StatusNotifierWatcher,
// says a host is registered (so items show themselves as notification
// items rather than falling back to the system tray), and prints one line
// per item that registers, flushed at once:
//   ready
//   registered <bus name> <object path>
// It runs until SIGTERM or SIGINT.

#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* kInterface = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

struct Watcher {
  GMainLoop* loop = nullptr;
  GDBusNodeInfo* node = nullptr;
  std::vector<std::string> items;  // "<bus name><object path>"
};

void on_call(GDBusConnection* connection, const gchar* sender, const gchar* /*path*/, const gchar* /*interface*/,
             const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* watcher = static_cast<Watcher*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // An item names either its object path (on the caller's connection) or
    // a bus name (at the default path).
    std::string bus = sender;
    std::string object = "/StatusNotifierItem";
    if (service[0] == '/') {
      object = service;
    } else {
      bus = service;
    }
    watcher->items.push_back(bus + object);
    std::printf("registered %s %s\n", bus.c_str(), object.c_str());
    std::fflush(stdout);
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", (bus + object).c_str()),
                                  nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                 gpointer data) {
  auto* watcher = static_cast<Watcher*>(data);
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const std::string& item : watcher->items) g_variant_builder_add(&builder, "s", item.c_str());
  return g_variant_builder_end(&builder);
}

void on_bus(GDBusConnection* connection, const gchar*, gpointer data) {
  auto* watcher = static_cast<Watcher*>(data);
  static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
  GError* error = nullptr;
  if (g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", watcher->node->interfaces[0], &vtable,
                                        watcher, nullptr, &error) == 0) {
    std::fprintf(stderr, "fake-sni-watcher: %s\n", error->message);
    g_error_free(error);
    g_main_loop_quit(watcher->loop);
  }
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

void on_lost(GDBusConnection*, const gchar* name, gpointer data) {
  std::fprintf(stderr, "fake-sni-watcher: cannot own %s\n", name);
  g_main_loop_quit(static_cast<Watcher*>(data)->loop);
}

gboolean on_signal(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop*>(data));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  Watcher watcher;
  watcher.loop = g_main_loop_new(nullptr, FALSE);
  watcher.node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  g_unix_signal_add(SIGTERM, on_signal, watcher.loop);
  g_unix_signal_add(SIGINT, on_signal, watcher.loop);
  const guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                     on_bus, on_name, on_lost, &watcher, nullptr);
  g_main_loop_run(watcher.loop);
  g_bus_unown_name(owner);
  g_dbus_node_info_unref(watcher.node);
  g_main_loop_unref(watcher.loop);
  return 0;
}
