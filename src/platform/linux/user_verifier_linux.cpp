// The desktop's user check through polkit: an interactive CheckAuthorization of the program's
// own action for this process, which makes the session's authentication agent ask for the
// user's own password (or fingerprint, where the desktop is set up for it).
#include <gio/gio.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/user_verifier.h"

namespace orvel::platform {

namespace {

constexpr const char* k_action_id = "org.orvelreader.Reader.unlock-private-shelf";
constexpr const char* k_authority_name = "org.freedesktop.PolicyKit1";
constexpr const char* k_authority_path = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* k_authority_iface = "org.freedesktop.PolicyKit1.Authority";
constexpr guint32 k_allow_user_interaction = 1;

// The process's start time in clock ticks (field 22 of /proc/self/stat), which polkit uses with
// the pid to tell this process from a later one that reuses its pid.
std::uint64_t process_start_time() {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    // Fields after the name start at field 3 (state); the start time is field 22.
    std::size_t pos = close + 2;
    for (int field = 3; field < 22 && pos < stat.size(); ++field) {
        pos = stat.find(' ', pos);
        if (pos == std::string::npos) return 0;
        ++pos;
    }
    try {
        return std::stoull(stat.substr(pos));
    } catch (...) {
        return 0;
    }
}

GVariant* process_subject() {
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&details, "{sv}", "pid", g_variant_new_uint32(static_cast<guint32>(getpid())));
    g_variant_builder_add(&details, "{sv}", "start-time", g_variant_new_uint64(process_start_time()));
    g_variant_builder_add(&details, "{sv}", "uid", g_variant_new_int32(static_cast<gint32>(getuid())));
    return g_variant_new("(sa{sv})", "unix-process", &details);
}

struct Bus {
    GDBusConnection* conn = nullptr;
    Bus() { conn = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr); }
    ~Bus() {
        if (conn) g_object_unref(conn);
    }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
};

// One CheckAuthorization call; interactive calls wait as long as the user takes.
PolkitAnswer check_authorization(GDBusConnection* conn, bool interactive) {
    PolkitAnswer answer;
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        conn, k_authority_name, k_authority_path, k_authority_iface, "CheckAuthorization",
        g_variant_new("(@(sa{sv})sa{ss}us)", process_subject(), k_action_id, &details,
                      interactive ? k_allow_user_interaction : 0u, ""),
        G_VARIANT_TYPE("((bba{ss}))"), G_DBUS_CALL_FLAGS_NONE, interactive ? G_MAXINT : 5000, nullptr, &error);
    if (!reply) {
        answer.call_failed = true;
        if (error) {
            if (gchar* name = g_dbus_error_get_remote_error(error)) {
                answer.error_name = name;
                g_free(name);
            }
            answer.error_message = error->message ? error->message : "";
            g_error_free(error);
        }
        return answer;
    }
    gboolean authorized = FALSE, challenge = FALSE;
    GVariantIter* result_details = nullptr;
    g_variant_get(reply, "((bba{ss}))", &authorized, &challenge, &result_details);
    answer.authorized = authorized;
    answer.challenge = challenge;
    if (result_details) {
        const gchar* key = nullptr;
        const gchar* value = nullptr;
        while (g_variant_iter_next(result_details, "{&s&s}", &key, &value))
            if (std::string_view(key) == "polkit.dismissed" && std::string_view(value) == "true") answer.dismissed = true;
        g_variant_iter_free(result_details);
    }
    g_variant_unref(reply);
    return answer;
}

bool authority_running(GDBusConnection* conn) {
    GVariant* reply = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", k_authority_name), G_VARIANT_TYPE("(b)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!reply) return false;
    gboolean has = FALSE;
    g_variant_get(reply, "(b)", &has);
    g_variant_unref(reply);
    if (has) return true;
    // polkitd is usually started on demand by the bus.
    reply = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"),
                                        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!reply) return false;
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    const gchar* name = nullptr;
    bool found = false;
    while (g_variant_iter_next(names, "&s", &name))
        if (std::string_view(name) == k_authority_name) found = true;
    g_variant_iter_free(names);
    g_variant_unref(reply);
    return found;
}

// A desktop session: an authentication agent registers only inside one.
bool in_graphical_session() {
    const char* wayland = getenv("WAYLAND_DISPLAY");
    const char* x11 = getenv("DISPLAY");
    return (wayland && *wayland) || (x11 && *x11);
}

class PolkitVerifier final : public UserVerifier {
public:
    bool available() override {
        if (!in_graphical_session()) return false;
        Bus bus;
        if (!bus.conn || !authority_running(bus.conn)) return false;
        // A non-interactive check tells whether our action is installed: an unknown action is an error.
        PolkitAnswer probe = check_authorization(bus.conn, false);
        return !probe.call_failed;
    }

    VerifyOutcome verify(std::string_view) override {
        // The prompt's wording comes from the action's installed description (translated
        // there); polkit takes a caller's own message only from privileged callers.
        if (!in_graphical_session()) return VerifyOutcome::Unavailable;
        Bus bus;
        if (!bus.conn || !authority_running(bus.conn)) return VerifyOutcome::Unavailable;
        return polkit_outcome(check_authorization(bus.conn, true));
    }
};

}  // namespace

std::shared_ptr<UserVerifier> system_user_verifier() { return std::make_shared<PolkitVerifier>(); }

}  // namespace orvel::platform
