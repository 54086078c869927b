// The shell's own commands that the permission table grants and the front end uses: events,
// the window operations of drag regions, badge, attention, a few queries, and the home folder.
#include <fmt/format.h>

#include "kit/paths.h"
#include "shell/display.h"

namespace shell {
namespace {

// Returns a pointer into `args`, valid only while `args` lives. Null means that `args` is no
// object or lacks the key; a member that is present as JSON null gives a real pointer, so callers
// test is_null() themselves.
const kit::Json* member(const kit::Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Shared by listen, emit and emit_to, so a page can neither register nor send a name outside the
// allowed characters.
kit::Result<std::string> event_name(const kit::Json& args) {
  const kit::Json* e = member(args, "event");
  if (!e || !e->is_string()) return kit::fail("event must be a string");
  std::string name = e->get<std::string>();
  if (!is_valid_event_name(name)) return kit::fail(fmt::format("invalid event name {}", name));
  return name;
}

// An absent payload becomes JSON null, so an event has a payload value in either case.
kit::Json payload_of(const kit::Json& args) {
  const kit::Json* p = member(args, "payload");
  return p ? *p : kit::Json(nullptr);
}

}  // namespace

// Compares the key with one command after another; each branch answers `r` once and returns. A new
// branch must do the same, or it falls through to a second answer, which the resolver drops.
void run_builtin(Shell& app, PageContext& page, const std::string& key, const kit::Json& args, const Resolver& r) {
  // May be null when no window has this label. The window operations below then do nothing but
  // still resolve with null.
  auto self = app.window(page.label);

  if (key == "plugin:event|listen") {
    auto name = event_name(args);
    if (!name) return r.reject(name.error().message());
    return r.resolve(page.listeners->listen(*name));
  }
  if (key == "plugin:event|unlisten") {
    const kit::Json* id = member(args, "eventId");
    // Negative numbers, fractions and strings are refused here, before the conversion to an
    // unsigned id.
    if (!id || !id->is_number_unsigned()) return r.reject("eventId must be a listener id");
    // The return value is ignored, so removing an id twice still resolves with null.
    page.listeners->unlisten(id->get<std::uint64_t>());
    return r.resolve(nullptr);
  }
  if (key == "plugin:event|emit") {
    auto name = event_name(args);
    if (!name) return r.reject(name.error().message());
    (void)app.emit(*name, payload_of(args));
    return r.resolve(nullptr);
  }
  if (key == "plugin:event|emit_to") {
    auto name = event_name(args);
    if (!name) return r.reject(name.error().message());
    const kit::Json* target = member(args, "target");
    std::string label;
    if (target && target->is_string()) label = target->get<std::string>();
    else if (target && target->is_object() && target->contains("label") && (*target)["label"].is_string())
      label = (*target)["label"].get<std::string>();
    else return r.reject("target must be a window label");
    (void)app.emit_to(label, *name, payload_of(args));
    // Null tells the page that the event was passed on, not that some window received it.
    return r.resolve(nullptr);
  }

  if (key == "plugin:window|start_dragging") {
    if (self) self->start_dragging();
    return r.resolve(nullptr);
  }
  if (key == "plugin:window|internal_toggle_maximize") {
    if (self) self->toggle_maximize();
    return r.resolve(nullptr);
  }
  if (key == "plugin:window|set_badge_count") {
    const kit::Json* count = member(args, "count");
    if (count && !count->is_null() && !count->is_number_integer()) return r.reject("count must be an integer or null");
    // A missing count and an explicit null both pass nullopt; 3 passes 3, and 2.5 was already
    // rejected above.
    app.set_badge_count(count && !count->is_null() ? std::optional(count->get<std::int64_t>()) : std::nullopt);
    return r.resolve(nullptr);
  }
  if (key == "plugin:window|request_user_attention") {
    const kit::Json* value = member(args, "value");
    // Only the presence of a value counts: 1 and 2 both request attention with true, null or no
    // value with false.
    if (self) self->request_attention(value && !value->is_null());
    return r.resolve(nullptr);
  }
  if (key == "plugin:path|resolve_directory") {
    const kit::Json* dir = member(args, "directory");
    if (!dir || !dir->is_string() || dir->get<std::string>() != "home")
      return r.reject("directory must be \"home\"");
    std::filesystem::path path = platform::home_dir();
    // A path that is missing or not a string leaves the home folder itself as the answer.
    if (const kit::Json* rel = member(args, "path"); rel && rel->is_string()) path /= rel->get<std::string>();
    return r.resolve(path.string());
  }

  // One snapshot serves the window queries below. Without a window or a record they answer with an
  // empty title, false, or a size of 0 by 0 instead of rejecting.
  auto info = self ? self->info() : std::nullopt;
  if (key == "plugin:window|title") return r.resolve(info ? info->title : "");
  if (key == "plugin:window|is_visible") return r.resolve(info && info->visible);
  if (key == "plugin:window|is_maximized") return r.resolve(info && info->maximized);
  if (key == "plugin:window|is_focused") return r.resolve(info && info->focused);
  if (key == "plugin:window|is_minimized") return r.resolve(info && info->minimized);
  if (key == "plugin:window|inner_size")
    return r.resolve({{"width", info ? info->width : 0}, {"height", info ? info->height : 0}});
  if (key == "plugin:window|scale_factor") return r.resolve(1.0);
  if (key == "plugin:app|name") return r.resolve(app.context().config.product_name);
  if (key == "plugin:app|version") return r.resolve(app.context().package.version);
  if (key == "plugin:app|identifier") return r.resolve(app.context().config.identifier);
  // Reached only by keys that no branch above handles.
  r.reject(fmt::format("{} is not supported", key));
}

}  // namespace shell
