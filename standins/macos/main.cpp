// One program for all stand-in macOS tools; it acts as the tool named by argv[0].
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "faults.h"
#include "root.h"
#include "state.h"
#include "tools.h"

namespace standin {
namespace {

struct Entry {
  std::string_view name;
  int (*run)(const Context&, Args);
  FaultKey (*fault_key)(const Context&, Args);
};

constexpr Entry kEntries[] = {
    {"networksetup", networksetup_main, networksetup_fault_key},
    {"osascript", osascript_main, osascript_fault_key},
    {"launchctl", launchctl_main, launchctl_fault_key},
    {"pmset", pmset_main, pmset_fault_key},
    {"caffeinate", caffeinate_main, first_arg_fault_key},
    {"scutil", scutil_main, scutil_fault_key},
    {"open", open_main, first_arg_fault_key},
    {"touch", touch_main, first_arg_fault_key},
    {"zsh", zsh_main, first_arg_fault_key},
    {"defaults", defaults_main, first_arg_fault_key},
    {"sips", sips_main, first_arg_fault_key},
    {"qlmanage", qlmanage_main, first_arg_fault_key},
};

const Entry* find_entry(std::string_view name) {
  for (const Entry& e : kEntries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

void write_out(std::FILE* stream, const std::string& text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string name = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "";
  const ToolInfo* tool = find_tool(name);
  if (tool == nullptr && !args.empty() && find_tool(args.front()) != nullptr) {
    // Called by its build name with the tool as first word: "virelo-macos-standin pmset ...".
    tool = find_tool(args.front());
    args.erase(args.begin());
  }
  if (tool == nullptr) {
    std::fprintf(stderr, "standin: unknown tool name \"%s\"\n", name.c_str());
    return 70;
  }
  const Entry* entry = find_entry(tool->name);

  auto root = find_root(*tool, argc > 0 ? argv[0] : nullptr);
  if (!root) return internal_error(tool->name, root.error());
  Context ctx{*root, state_dir(*root)};

  log_call(ctx.state, tool->name, tool->macos_path, args);

  auto fault = take_fault(ctx.state, tool->name, entry->fault_key(ctx, args));
  if (!fault) return internal_error(tool->name, fault.error());
  if (fault->has_value()) {
    const Fault& f = **fault;
    if (f.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.delay_ms));
    write_out(stdout, f.stdout_text);
    if (f.cancel && tool->name == "osascript") {
      write_out(stderr, osascript_cancel_text(args));
      return 1;
    }
    write_out(stderr, f.stderr_text);
    return f.exit_code;
  }
  return entry->run(ctx, args);
}

}  // namespace

int internal_error(std::string_view tool, std::string_view message) {
  std::cerr << "standin " << tool << ": " << message << std::endl;
  return 70;
}

FaultKey first_arg_fault_key(const Context&, Args args) {
  return FaultKey{args.empty() ? std::string() : args.front(), {}};
}

}  // namespace standin

int main(int argc, char** argv) {
  try {
    return standin::run(argc, argv);
  } catch (const std::exception& e) {
    // Only state files a test wrote by hand with wrong types get here.
    std::fprintf(stderr, "standin: %s\n", e.what());
    return 70;
  }
}
